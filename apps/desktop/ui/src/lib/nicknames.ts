// Default nicknames for a first start: one drawn at random when the user has none yet.

export const ZH_NICKNAMES: readonly string[] = [
  '懒洋洋的猫', '会飞的章鱼', '拿铁不加糖', '团子大魔王', '快乐星球', '月亮不睡觉', '奶茶续命中', '周一不上班', '西瓜最中间', '今天不加班', '芝士焗番薯', '一只小蘑菇',
  '晒太阳的狗', '云朵棉花糖', '薯条配可乐', '橘子汽水味', '抱抱大白熊', '辣条小能手', '早睡早起鸟', '草莓味夏天', '爱笑的章鱼', '发呆的章鱼', '打盹的章鱼', '贪吃的章鱼',
  '害羞的章鱼', '迷糊的章鱼', '快乐的章鱼', '偷懒的章鱼', '勇敢的章鱼', '好奇的章鱼', '傲娇的章鱼', '暴躁的章鱼', '佛系的章鱼', '熬夜的章鱼', '早起的章鱼', '追风的章鱼',
  '跳舞的章鱼', '唱歌的章鱼', '散步的章鱼', '会飞的企鹅', '爱笑的企鹅', '发呆的企鹅', '打盹的企鹅', '贪吃的企鹅', '害羞的企鹅', '迷糊的企鹅', '快乐的企鹅', '偷懒的企鹅',
  '勇敢的企鹅', '好奇的企鹅', '傲娇的企鹅', '暴躁的企鹅', '佛系的企鹅', '熬夜的企鹅', '早起的企鹅', '追风的企鹅', '跳舞的企鹅', '唱歌的企鹅', '散步的企鹅', '会飞的熊猫',
  '爱笑的熊猫', '发呆的熊猫', '打盹的熊猫', '贪吃的熊猫', '害羞的熊猫', '迷糊的熊猫', '快乐的熊猫', '偷懒的熊猫', '勇敢的熊猫', '好奇的熊猫', '傲娇的熊猫', '暴躁的熊猫',
  '佛系的熊猫', '熬夜的熊猫', '早起的熊猫', '追风的熊猫', '跳舞的熊猫', '唱歌的熊猫', '散步的熊猫', '会飞的兔子', '爱笑的兔子', '发呆的兔子', '打盹的兔子', '贪吃的兔子',
  '害羞的兔子', '迷糊的兔子', '快乐的兔子', '偷懒的兔子', '勇敢的兔子', '好奇的兔子', '傲娇的兔子', '暴躁的兔子', '佛系的兔子', '熬夜的兔子', '早起的兔子', '追风的兔子',
  '跳舞的兔子', '唱歌的兔子', '散步的兔子', '会飞的柠檬', '爱笑的柠檬', '发呆的柠檬', '打盹的柠檬', '贪吃的柠檬', '害羞的柠檬', '迷糊的柠檬', '快乐的柠檬', '偷懒的柠檬',
  '勇敢的柠檬', '好奇的柠檬', '傲娇的柠檬', '暴躁的柠檬', '佛系的柠檬', '熬夜的柠檬', '早起的柠檬', '追风的柠檬', '跳舞的柠檬', '唱歌的柠檬', '散步的柠檬', '会飞的饺子',
  '爱笑的饺子', '发呆的饺子', '打盹的饺子', '贪吃的饺子', '害羞的饺子', '迷糊的饺子', '快乐的饺子', '偷懒的饺子', '勇敢的饺子', '好奇的饺子', '傲娇的饺子', '暴躁的饺子',
  '佛系的饺子', '熬夜的饺子', '早起的饺子', '追风的饺子', '跳舞的饺子', '唱歌的饺子', '散步的饺子', '会飞的奶茶', '爱笑的奶茶', '发呆的奶茶', '打盹的奶茶', '贪吃的奶茶',
  '害羞的奶茶', '迷糊的奶茶', '快乐的奶茶', '偷懒的奶茶', '勇敢的奶茶', '好奇的奶茶', '傲娇的奶茶', '暴躁的奶茶', '佛系的奶茶', '熬夜的奶茶', '早起的奶茶', '追风的奶茶',
  '跳舞的奶茶', '唱歌的奶茶', '散步的奶茶', '会飞的月亮', '爱笑的月亮', '发呆的月亮', '打盹的月亮', '贪吃的月亮', '害羞的月亮', '迷糊的月亮', '快乐的月亮', '偷懒的月亮',
  '勇敢的月亮', '好奇的月亮', '傲娇的月亮', '暴躁的月亮', '佛系的月亮', '熬夜的月亮', '早起的月亮', '追风的月亮', '跳舞的月亮', '唱歌的月亮', '散步的月亮', '会飞的土豆',
  '爱笑的土豆', '发呆的土豆', '打盹的土豆', '贪吃的土豆', '害羞的土豆', '迷糊的土豆', '快乐的土豆', '偷懒的土豆', '勇敢的土豆', '好奇的土豆', '傲娇的土豆', '暴躁的土豆',
  '佛系的土豆', '熬夜的土豆', '早起的土豆', '追风的土豆', '跳舞的土豆', '唱歌的土豆', '散步的土豆', '会飞的海豚', '爱笑的海豚', '发呆的海豚', '打盹的海豚', '贪吃的海豚',
  '害羞的海豚', '迷糊的海豚', '快乐的海豚', '偷懒的海豚', '勇敢的海豚', '好奇的海豚', '傲娇的海豚', '暴躁的海豚', '佛系的海豚', '熬夜的海豚', '早起的海豚', '追风的海豚',
  '跳舞的海豚', '唱歌的海豚', '散步的海豚', '会飞的刺猬', '爱笑的刺猬', '发呆的刺猬', '打盹的刺猬', '贪吃的刺猬', '害羞的刺猬', '迷糊的刺猬', '快乐的刺猬', '偷懒的刺猬',
  '勇敢的刺猬', '好奇的刺猬', '傲娇的刺猬', '暴躁的刺猬', '佛系的刺猬', '熬夜的刺猬', '早起的刺猬', '追风的刺猬', '跳舞的刺猬', '唱歌的刺猬', '散步的刺猬', '会飞的包子',
  '爱笑的包子', '发呆的包子', '打盹的包子', '贪吃的包子', '害羞的包子', '迷糊的包子', '快乐的包子', '偷懒的包子', '勇敢的包子', '好奇的包子', '傲娇的包子', '暴躁的包子',
  '佛系的包子', '熬夜的包子', '早起的包子', '追风的包子', '跳舞的包子', '唱歌的包子', '散步的包子', '会飞的松鼠', '爱笑的松鼠', '发呆的松鼠', '打盹的松鼠', '贪吃的松鼠',
  '害羞的松鼠', '迷糊的松鼠', '快乐的松鼠', '偷懒的松鼠', '勇敢的松鼠', '好奇的松鼠', '傲娇的松鼠', '暴躁的松鼠', '佛系的松鼠', '熬夜的松鼠', '早起的松鼠', '追风的松鼠',
  '跳舞的松鼠', '唱歌的松鼠', '散步的松鼠', '会飞的仓鼠', '爱笑的仓鼠', '发呆的仓鼠', '打盹的仓鼠', '贪吃的仓鼠', '害羞的仓鼠', '迷糊的仓鼠', '快乐的仓鼠', '偷懒的仓鼠',
  '勇敢的仓鼠', '好奇的仓鼠', '傲娇的仓鼠', '暴躁的仓鼠', '佛系的仓鼠', '熬夜的仓鼠', '早起的仓鼠', '追风的仓鼠', '跳舞的仓鼠', '唱歌的仓鼠', '散步的仓鼠', '会飞的橘猫',
]

export const EN_NICKNAMES: readonly string[] = [
  'NotMorningPerson', 'MoonRabbit', 'SleepyPanda', 'GrumpyToast', 'CoffeeFirst', 'SnackAttack',
  'NapChampion', 'PixelPirate', 'CloudSurfer', 'BubbleTeaFan', 'CaptainNoodle', 'SockThief', 'DreamyDonut',
  'MondayHater', 'TinyDragon', 'JellyBeanKing', 'RainyDayNerd', 'SunnySideUp', 'HappyCactus',
  'MidnightSnack', 'GrumpyPanda', 'HappyPanda', 'FluffyPanda', 'SneakyPanda', 'LazyPanda', 'BravePanda',
  'CuriousPanda', 'JollyPanda', 'CozyPanda', 'DizzyPanda', 'BouncyPanda', 'ChillPanda', 'WittyPanda',
  'SunnyPanda', 'QuietPanda', 'SpicyPanda', 'CheekyPanda', 'SnappyPanda', 'MellowPanda', 'SleepyToast',
  'HappyToast', 'FluffyToast', 'SneakyToast', 'LazyToast', 'BraveToast', 'CuriousToast', 'JollyToast',
  'CozyToast', 'DizzyToast', 'BouncyToast', 'ChillToast', 'WittyToast', 'SunnyToast', 'QuietToast',
  'SpicyToast', 'CheekyToast', 'SnappyToast', 'MellowToast', 'SleepyOtter', 'GrumpyOtter', 'HappyOtter',
  'FluffyOtter', 'SneakyOtter', 'LazyOtter', 'BraveOtter', 'CuriousOtter', 'JollyOtter', 'CozyOtter',
  'DizzyOtter', 'BouncyOtter', 'ChillOtter', 'WittyOtter', 'SunnyOtter', 'QuietOtter', 'SpicyOtter',
  'CheekyOtter', 'SnappyOtter', 'MellowOtter', 'SleepyPenguin', 'GrumpyPenguin', 'HappyPenguin',
  'FluffyPenguin', 'SneakyPenguin', 'LazyPenguin', 'BravePenguin', 'CuriousPenguin', 'JollyPenguin',
  'CozyPenguin', 'DizzyPenguin', 'BouncyPenguin', 'ChillPenguin', 'WittyPenguin', 'SunnyPenguin',
  'QuietPenguin', 'SpicyPenguin', 'CheekyPenguin', 'SnappyPenguin', 'MellowPenguin', 'SleepyMuffin',
  'GrumpyMuffin', 'HappyMuffin', 'FluffyMuffin', 'SneakyMuffin', 'LazyMuffin', 'BraveMuffin',
  'CuriousMuffin', 'JollyMuffin', 'CozyMuffin', 'DizzyMuffin', 'BouncyMuffin', 'ChillMuffin', 'WittyMuffin',
  'SunnyMuffin', 'QuietMuffin', 'SpicyMuffin', 'CheekyMuffin', 'SnappyMuffin', 'MellowMuffin', 'SleepyKoala',
  'GrumpyKoala', 'HappyKoala', 'FluffyKoala', 'SneakyKoala', 'LazyKoala', 'BraveKoala', 'CuriousKoala',
  'JollyKoala', 'CozyKoala', 'DizzyKoala', 'BouncyKoala', 'ChillKoala', 'WittyKoala', 'SunnyKoala',
  'QuietKoala', 'SpicyKoala', 'CheekyKoala', 'SnappyKoala', 'MellowKoala', 'SleepyNoodle', 'GrumpyNoodle',
  'HappyNoodle', 'FluffyNoodle', 'SneakyNoodle', 'LazyNoodle', 'BraveNoodle', 'CuriousNoodle', 'JollyNoodle',
  'CozyNoodle', 'DizzyNoodle', 'BouncyNoodle', 'ChillNoodle', 'WittyNoodle', 'SunnyNoodle', 'QuietNoodle',
  'SpicyNoodle', 'CheekyNoodle', 'SnappyNoodle', 'MellowNoodle', 'SleepyPickle', 'GrumpyPickle',
  'HappyPickle', 'FluffyPickle', 'SneakyPickle', 'LazyPickle', 'BravePickle', 'CuriousPickle', 'JollyPickle',
  'CozyPickle', 'DizzyPickle', 'BouncyPickle', 'ChillPickle', 'WittyPickle', 'SunnyPickle', 'QuietPickle',
  'SpicyPickle', 'CheekyPickle', 'SnappyPickle', 'MellowPickle', 'SleepyDumpling', 'GrumpyDumpling',
  'HappyDumpling', 'FluffyDumpling', 'SneakyDumpling', 'LazyDumpling', 'BraveDumpling', 'CuriousDumpling',
  'JollyDumpling', 'CozyDumpling', 'DizzyDumpling', 'BouncyDumpling', 'ChillDumpling', 'WittyDumpling',
  'SunnyDumpling', 'QuietDumpling', 'SpicyDumpling', 'CheekyDumpling', 'SnappyDumpling', 'MellowDumpling',
  'SleepyWalrus', 'GrumpyWalrus', 'HappyWalrus', 'FluffyWalrus', 'SneakyWalrus', 'LazyWalrus', 'BraveWalrus',
  'CuriousWalrus', 'JollyWalrus', 'CozyWalrus', 'DizzyWalrus', 'BouncyWalrus', 'ChillWalrus', 'WittyWalrus',
  'SunnyWalrus', 'QuietWalrus', 'SpicyWalrus', 'CheekyWalrus', 'SnappyWalrus', 'MellowWalrus',
  'SleepyCactus', 'GrumpyCactus', 'FluffyCactus', 'SneakyCactus', 'LazyCactus', 'BraveCactus',
  'CuriousCactus', 'JollyCactus', 'CozyCactus', 'DizzyCactus', 'BouncyCactus', 'ChillCactus', 'WittyCactus',
  'SunnyCactus', 'QuietCactus', 'SpicyCactus', 'CheekyCactus', 'SnappyCactus', 'MellowCactus', 'SleepyBagel',
  'GrumpyBagel', 'HappyBagel', 'FluffyBagel', 'SneakyBagel', 'LazyBagel', 'BraveBagel', 'CuriousBagel',
  'JollyBagel', 'CozyBagel', 'DizzyBagel', 'BouncyBagel', 'ChillBagel', 'WittyBagel', 'SunnyBagel',
  'QuietBagel', 'SpicyBagel', 'CheekyBagel', 'SnappyBagel', 'MellowBagel', 'SleepyLlama', 'GrumpyLlama',
  'HappyLlama', 'FluffyLlama', 'SneakyLlama', 'LazyLlama', 'BraveLlama', 'CuriousLlama', 'JollyLlama',
  'CozyLlama', 'DizzyLlama', 'BouncyLlama', 'ChillLlama', 'WittyLlama', 'SunnyLlama', 'QuietLlama',
  'SpicyLlama', 'CheekyLlama', 'SnappyLlama', 'MellowLlama', 'SleepyWaffle', 'GrumpyWaffle', 'HappyWaffle',
  'FluffyWaffle', 'SneakyWaffle', 'LazyWaffle', 'BraveWaffle', 'CuriousWaffle', 'JollyWaffle', 'CozyWaffle',
  'DizzyWaffle', 'BouncyWaffle', 'ChillWaffle', 'WittyWaffle', 'SunnyWaffle', 'QuietWaffle', 'SpicyWaffle',
  'CheekyWaffle', 'SnappyWaffle', 'MellowWaffle', 'SleepyHedgehog', 'GrumpyHedgehog', 'HappyHedgehog',
]

/** The Chinese list for a browser language tag beginning with "zh" (any case), else the English one. */
export function nicknameList(browserLanguage: string | null | undefined): readonly string[] {
  return (browserLanguage ?? '').toLowerCase().startsWith('zh') ? ZH_NICKNAMES : EN_NICKNAMES
}

export function randomNickname(browserLanguage: string | null | undefined, random: () => number = Math.random): string {
  const list = nicknameList(browserLanguage)
  return list[Math.min(list.length - 1, Math.floor(random() * list.length))]
}
