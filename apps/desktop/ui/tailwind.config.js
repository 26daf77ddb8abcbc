/** @type {import('tailwindcss').Config} */
export default {
  // The root element's `dark` class switches the theme; see src/styles/main.css
  // for the dark table that overrides the light utilities.
  darkMode: 'class',
  // Class names must appear literally in these files to survive purging:
  // never build them by string concatenation.
  content: ['./index.html', './src/**/*.{vue,ts}'],
  theme: {
    extend: {
      colors: {
        frame: '#e3e4e8',
        side: '#eaebef',
        composer: '#f7f7f8',
        'bubble-out': '#95EC69',
      },
      fontFamily: {
        sans: [
          '-apple-system',
          'BlinkMacSystemFont',
          '"Segoe UI"',
          'Roboto',
          '"PingFang SC"',
          '"Hiragino Sans GB"',
          '"Microsoft YaHei"',
          'sans-serif',
        ],
        mono: [
          'ui-monospace',
          'SFMono-Regular',
          'Menlo',
          'Monaco',
          'Consolas',
          '"Liberation Mono"',
          '"Courier New"',
          'monospace',
        ],
      },
      // Overlay layers; higher covers lower.
      zIndex: {
        60: '60',
        200: '200',
        299: '299',
        300: '300',
        400: '400',
        500: '500',
        9999: '9999',
      },
    },
  },
  plugins: [],
}
