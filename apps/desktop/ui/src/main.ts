import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { getBridge } from './bridge'
import { dragRegion } from './directives/dragRegion'
import { i18n } from './i18n'
import './styles/main.css'

// Hooks for native answers and events exist before anything can ask.
getBridge()

createApp(App).use(createPinia()).use(i18n).directive('drag-region', dragRegion).mount('#app')
