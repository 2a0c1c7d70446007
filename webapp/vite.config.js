import { copyFileSync, existsSync, mkdirSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

const outDir = fileURLToPath(new URL('../web/static/dist', import.meta.url))
const jszip = fileURLToPath(new URL('../web/node_modules/jszip/dist/jszip.min.js', import.meta.url))

// The build empties dist; the folder-download pages still load /js/jszip.min.js from it
// when the service serves the folder from disk (the copy comes from npm, like the store's).
const keepJszip = {
  name: 'qvhub-jszip',
  closeBundle() {
    if (!existsSync(jszip)) return
    mkdirSync(`${outDir}/js`, { recursive: true })
    copyFileSync(jszip, `${outDir}/js/jszip.min.js`)
  },
}

// The service serves the application under /static/dist in both of its modes.
export default defineConfig({
  base: '/static/dist/',
  plugins: [vue(), keepJszip],
  build: {
    outDir,
    emptyOutDir: true,
    assetsDir: '',
    sourcemap: false,
    chunkSizeWarningLimit: 2048,
    reportCompressedSize: false,
    rollupOptions: {
      input: { app: fileURLToPath(new URL('index.html', import.meta.url)) },
      output: {
        hashCharacters: 'hex',
        entryFileNames: 'js/app.[hash:8].js',
        chunkFileNames: 'js/[name].[hash:8].js',
        assetFileNames: (asset) =>
          asset.names?.some((n) => n.endsWith('.css'))
            ? 'css/[name].[hash:8][extname]'
            : 'images/[name].[hash:8][extname]',
        manualChunks: (id) => (id.includes('/node_modules/') ? 'chunk-vendors' : undefined),
      },
    },
  },
})
