import privacyEn from './privacy.en'
import privacyZh from './privacy.zh'
import termsEn from './terms.en'
import termsZh from './terms.zh'

export type LegalKind = 'privacy' | 'terms'

const DOCUMENTS: Record<LegalKind, { zh: string; en: string }> = {
  privacy: { zh: privacyZh, en: privacyEn },
  terms: { zh: termsZh, en: termsEn },
}

/** The document in the current language: any "zh…" tag reads Chinese, all others English. */
export function legalDocument(kind: LegalKind, language: string): string {
  return language.startsWith('zh') ? DOCUMENTS[kind].zh : DOCUMENTS[kind].en
}
