import { mount, type ComponentMountingOptions } from '@vue/test-utils'
import type { Component } from 'vue'
import { createPinia, setActivePinia } from 'pinia'
import { dragRegion } from '../directives/dragRegion'
import { i18n, setLanguage } from '../i18n'

/** Mounts a page component with the stores, the texts (zh-CN) and the drag directive installed. */
export function mountPage<C extends Component>(component: C, options: ComponentMountingOptions<C> = {}) {
  const pinia = createPinia()
  setActivePinia(pinia)
  setLanguage('zh-CN')
  return mount(component, {
    attachTo: document.body,
    ...options,
    global: { plugins: [pinia, i18n], directives: { 'drag-region': dragRegion }, ...(options.global ?? {}) },
  } as ComponentMountingOptions<C>)
}
