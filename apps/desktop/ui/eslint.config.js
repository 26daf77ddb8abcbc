import vue from 'eslint-plugin-vue'
import tsParser from '@typescript-eslint/parser'

// Command names live in the typed command map (src/bridge/commands.ts): a call site names a
// command only through `native` or a store, so its arguments and answer are checked.
const literalInvoke = {
  selector: "CallExpression[callee.name='invoke'][arguments.0.type=/^(Literal|TemplateLiteral)$/]",
  message: 'Call the command through `native` (src/bridge/commands.ts) or a store, not invoke with its name.',
}
const bareInvoke = {
  group: ['**/bridge', '**/bridge/index'],
  importNames: ['invoke'],
  message: 'Call commands through `native` (src/bridge/commands.ts) or a store.',
}

export default [
  { ignores: ['dist/', 'node_modules/', 'e2e/', 'scripts/'] },
  ...vue.configs['flat/essential'],
  { files: ['**/*.ts'], languageOptions: { parser: tsParser } },
  { files: ['**/*.vue'], languageOptions: { parserOptions: { parser: tsParser } } },
  // The composer is one of a kind in the window; its name stays as the tests know it.
  { rules: { 'vue/multi-word-component-names': ['error', { ignores: ['Composer'] }] } },
  {
    files: ['src/**/*.ts', 'src/**/*.vue'],
    ignores: ['src/bridge/**'],
    rules: {
      'no-restricted-syntax': ['error', literalInvoke],
      'no-restricted-imports': ['error', { patterns: [bareInvoke] }],
    },
  },
]
