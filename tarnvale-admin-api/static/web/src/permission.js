// What the signed-in user may see: the menu tree and the button rights of the
// permission view, kept in memory for the page's life.
import { reactive, computed } from 'vue'
import { permissionView } from './api/auth'

export const GROUP_COMPONENT = 'layouts/RouteView'

const state = reactive({ loaded: false, menu: [], allAuth: [], myAuth: [] })

const bySort = (a, b) => (a.sortNo || 0) - (b.sortNo || 0)

function sortTree(nodes) {
  return [...(nodes || [])].sort(bySort).map((n) => ({ ...n, children: sortTree(n.children) }))
}

export async function loadPermission() {
  const env = await permissionView()
  const r = env.result || {}
  state.menu = sortTree(r.menu)
  state.allAuth = r.allAuth || []
  state.myAuth = r.myAuth || []
  state.loaded = true
}

export function resetPermission() {
  state.loaded = false
  state.menu = []
  state.allAuth = []
  state.myAuth = []
}

export const permission = state

// Every menu entry, depth first, hidden ones included (they are still pages).
export function flatten(nodes = state.menu, out = []) {
  for (const n of nodes) {
    out.push(n)
    flatten(n.children || [], out)
  }
  return out
}

// The navigation tree: hidden entries are left out with their subtree.
function visible(nodes) {
  return nodes.filter((n) => !n.hidden).map((n) => ({ ...n, children: visible(n.children || []) }))
}
export const menuTree = computed(() => visible(state.menu))

// Hidden pages (console users, roles, menus, port mappings) are reached from the header.
export const hiddenPages = computed(() =>
  flatten().filter((n) => n.hidden && n.component && n.component !== GROUP_COMPONENT),
)

// The first page of the navigation, where a signed-in user lands.
export const homePath = computed(() => {
  const first = (nodes) => {
    for (const n of nodes) {
      if (n.component && n.component !== GROUP_COMPONENT) return n.path
      const c = first(n.children || [])
      if (c) return c
    }
    return ''
  }
  return first(menuTree.value) || (hiddenPages.value[0] && hiddenPages.value[0].path) || ''
})

// A button with a permission code shows when the code is not governed by any
// button entry, or when the user's roles grant it.
export function hasAuth(code) {
  if (!code) return true
  if (!state.allAuth.some((a) => a.action === code)) return true
  return state.myAuth.some((a) => a.action === code)
}

export const authDirective = {
  mounted(el, binding) {
    if (!hasAuth(binding.value)) el.parentNode && el.parentNode.removeChild(el)
  },
}
