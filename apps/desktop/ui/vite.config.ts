import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'

export default defineConfig({
  plugins: [vue()],
  // The shell serves the built files from its own scheme root.
  base: '/',
  clearScreen: false,
  server: {
    port: 1420,
    strictPort: true,
    host: '127.0.0.1',
  },
  define: {
    __VUE_I18N_FULL_INSTALL__: false,
    __VUE_I18N_LEGACY_API__: false,
    __INTLIFY_PROD_DEVTOOLS__: false,
    __VUE_PROD_DEVTOOLS__: false,
    __VUE_PROD_HYDRATION_MISMATCH_DETAILS__: false,
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2021',
    // One script and one stylesheet: the shell embeds a fixed, small set of files.
    cssCodeSplit: false,
    modulePreload: false,
    reportCompressedSize: false,
    // Images stay files: inlined base64 does not compress and would eat the script budget.
    assetsInlineLimit: 0,
    rollupOptions: {
      output: { inlineDynamicImports: true },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts'],
    restoreMocks: true,
    // Each test file in a fresh VM context of a long-lived worker: a fresh process per file loaded
    // jsdom anew each time, four fifths of the run (55 s against 15 s on two cores).
    pool: 'vmThreads',
    // One test file per core: the default keeps a core back, which on two cores halves the speed.
    maxWorkers: '100%',
    // Everything timed but `performance`: Node 18 refuses the negative marks a faked clock gives
    // the libraries' own timing calls.
    fakeTimers: {
      toFake: [
        'setTimeout',
        'clearTimeout',
        'setInterval',
        'clearInterval',
        'setImmediate',
        'clearImmediate',
        'Date',
        'requestAnimationFrame',
        'cancelAnimationFrame',
        'requestIdleCallback',
        'cancelIdleCallback',
      ],
    },
  },
})
