// Routes come from the permission view: each menu's path and component.
import { createRouter, createWebHashHistory } from 'vue-router'
import { getToken, clearSession } from './api/http'
import { permission, loadPermission, resetPermission, flatten, homePath, GROUP_COMPONENT } from './permission'
import BasicLayout from './layouts/BasicLayout.vue'
import Login from './pages/Login.vue'
import MissingPage from './pages/MissingPage.vue'

const views = import.meta.glob('./views/**/*.vue')

export function viewFor(component) {
  return views[`./views/${component}.vue`] || null
}

const router = createRouter({
  // Hash history: the server answers every path it does not know with a
  // redirect to "/", so page paths stay behind the "#".
  history: createWebHashHistory(),
  routes: [
    { path: '/login', name: 'login', component: Login, meta: { title: '登录' } },
    { path: '/', name: 'layout', component: BasicLayout, children: [] },
  ],
})

const added = []

function addMenuRoutes() {
  for (const n of flatten()) {
    if (!n.path || !n.path.startsWith('/')) continue
    const title = (n.meta && n.meta.title) || n.name
    if (!n.component || n.component === GROUP_COMPONENT) {
      const first = (n.children || []).find((c) => c.path)
      if (first) added.push(router.addRoute('layout', { path: n.path, redirect: first.path, meta: { title } }))
      continue
    }
    const view = viewFor(n.component)
    added.push(
      router.addRoute('layout', {
        path: n.path,
        name: n.name || n.path,
        component: view || MissingPage,
        meta: { title, component: n.component, menuId: n.id },
      }),
    )
  }
  added.push(router.addRoute({ path: '/:rest(.*)*', redirect: '/' }))
}

export function dropMenuRoutes() {
  while (added.length) added.pop()()
  resetPermission()
}

export function signOut() {
  clearSession()
  dropMenuRoutes()
  if (router.currentRoute.value.name !== 'login') router.replace({ name: 'login' })
}

router.beforeEach(async (to) => {
  if (to.name === 'login') return getToken() && permission.loaded ? homePath.value || true : true
  if (!getToken()) return { name: 'login' }
  if (!permission.loaded) {
    try {
      await loadPermission()
    } catch {
      clearSession()
      return { name: 'login' }
    }
    addMenuRoutes()
    return to.fullPath
  }
  if (to.path === '/' && homePath.value) return homePath.value
  return true
})

router.afterEach((to) => {
  document.title = (to.meta.title ? to.meta.title + ' - ' : '') + 'Tarnvale 管理控制台'
})

export default router
