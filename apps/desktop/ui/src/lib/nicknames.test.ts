import { describe, expect, it } from 'vitest'
import { EN_NICKNAMES, ZH_NICKNAMES, nicknameList, randomNickname } from './nicknames'

describe('default nicknames', () => {
  it('each list holds 300 distinct names', () => {
    expect(new Set(ZH_NICKNAMES).size).toBe(300)
    expect(new Set(EN_NICKNAMES).size).toBe(300)
  })

  it('Chinese names are five Chinese characters, one of them four', () => {
    const lengths = ZH_NICKNAMES.map((n) => Array.from(n).length)
    expect(lengths.filter((l) => l === 4)).toHaveLength(1)
    expect(lengths.filter((l) => l !== 4 && l !== 5)).toEqual([])
    expect(ZH_NICKNAMES.filter((n) => !/^\p{Script=Han}+$/u.test(n))).toEqual([])
    expect(ZH_NICKNAMES).toEqual(expect.arrayContaining(['懒洋洋的猫', '会飞的章鱼', '拿铁不加糖', '团子大魔王']))
  })

  it('English names are two or more capitalised words, 7 to 17 letters', () => {
    expect(EN_NICKNAMES.filter((n) => !/^(?:[A-Z][a-z]+){2,}$/.test(n) || n.length < 7 || n.length > 17)).toEqual([])
    expect(EN_NICKNAMES).toEqual(
      expect.arrayContaining(['SleepyPanda', 'GrumpyToast', 'NotMorningPerson', 'MoonRabbit']),
    )
  })

  it.each([
    ['zh-CN', ZH_NICKNAMES],
    ['zh-TW', ZH_NICKNAMES],
    ['ZH', ZH_NICKNAMES],
    ['en-US', EN_NICKNAMES],
    ['de', EN_NICKNAMES],
    ['', EN_NICKNAMES],
  ])('browser language %j picks its list', (lang, list) => {
    expect(nicknameList(lang)).toBe(list)
  })

  it('draws across the whole list', () => {
    expect(randomNickname('en', () => 0)).toBe(EN_NICKNAMES[0])
    expect(randomNickname('en', () => 0.999999)).toBe(EN_NICKNAMES[299])
  })
})
