import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// `vite` (dev server) forwards the API to a running admin program:
//   ADMIN_URL=http://127.0.0.1:8080 npx vite
export default defineConfig({
  plugins: [vue()],
  base: '/',
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    sourcemap: false,
    reportCompressedSize: false,
    chunkSizeWarningLimit: 2500,
  },
  server: {
    proxy: { '/api': process.env.ADMIN_URL || 'http://127.0.0.1:8080' },
  },
})
