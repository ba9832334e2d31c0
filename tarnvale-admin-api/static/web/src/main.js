import { createApp } from 'vue'
import Antd, { message } from 'ant-design-vue'
import 'ant-design-vue/dist/reset.css'
import App from './App.vue'
import router, { signOut } from './router'
import { onUnauthorized } from './api/http'
import { authDirective } from './permission'

// A 40000 answer (token missing, invalid or expired) ends the session here.
let signingOut = false
onUnauthorized((text) => {
  if (signingOut) return
  signingOut = true
  message.warning(text || '登录已失效，请重新登录')
  signOut()
  setTimeout(() => {
    signingOut = false
  }, 500)
})

createApp(App).use(Antd).use(router).directive('auth', authDirective).mount('#app')
