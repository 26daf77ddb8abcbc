import { createI18n } from 'vue-i18n'
import zhCN from './zh-CN'
import en from './en'

/*
 * Texts in two languages: zh-CN is the default, en the fallback, and a key neither holds
 * is shown as the key itself (callers such as the error-reason lookup rely on that).
 *
 * Call t() only while rendering (templates, computed values read by templates), never
 * once in setup: a language switch must redraw every text, tooltips and placeholders too.
 */

export const LANGUAGES = ['zh-CN', 'en'] as const
export type Language = (typeof LANGUAGES)[number]
export const DEFAULT_LANGUAGE: Language = 'zh-CN'

export const messages = { 'zh-CN': zhCN, en }

export function createPageI18n() {
  return createI18n({
    legacy: false,
    globalInjection: true,
    locale: DEFAULT_LANGUAGE,
    fallbackLocale: 'en',
    messages,
    missingWarn: false,
    fallbackWarn: false,
  })
}

export const i18n = createPageI18n()

/** Only the exact codes count: "EN", "fr" or an empty text keep the current language. */
export function isLanguage(value: unknown): value is Language {
  return typeof value === 'string' && (LANGUAGES as readonly string[]).includes(value)
}

export function setLanguage(code: Language, target = i18n): void {
  target.global.locale.value = code
  if (typeof document !== 'undefined') document.documentElement.lang = code
}

export function currentLanguage(target = i18n): Language {
  return target.global.locale.value as Language
}

/** Applies a stored "language" setting; anything but an exact code leaves the language as it is. */
export function applyStoredLanguage(value: unknown, target = i18n): boolean {
  if (!isLanguage(value)) return false
  setLanguage(value, target)
  return true
}
