// One place that talks to the admin program: the token header, the envelope,
// and the 40000 answer that sends the user back to the sign-in page.

export const HEAD_WORD = 'tarnvale-admin-api'
export const CODE_NO_ACCESS = 40000

// The token lives for the browser session only (never localStorage).
const TOKEN_KEY = 'tarnvale.console.token'
const USER_KEY = 'tarnvale.console.user'

export function getToken() {
  return sessionStorage.getItem(TOKEN_KEY) || ''
}

export function setSession(token, userInfo) {
  sessionStorage.setItem(TOKEN_KEY, token)
  sessionStorage.setItem(USER_KEY, JSON.stringify(userInfo || {}))
}

export function getUser() {
  try {
    return JSON.parse(sessionStorage.getItem(USER_KEY) || '{}')
  } catch {
    return {}
  }
}

export function clearSession() {
  sessionStorage.removeItem(TOKEN_KEY)
  sessionStorage.removeItem(USER_KEY)
}

export class ApiError extends Error {
  constructor(code, message) {
    super(message)
    this.code = code
  }
}

let unauthorizedHandler = () => {}
export function onUnauthorized(fn) {
  unauthorizedHandler = fn
}

// Query strings: arrays become repeated keys (createTime[]=a&createTime[]=b);
// undefined and null are left out, so "not sent" stays distinguishable from "".
export function toQuery(params) {
  const q = new URLSearchParams()
  for (const [key, value] of Object.entries(params || {})) {
    if (value === undefined || value === null) continue
    if (Array.isArray(value)) value.forEach((v) => q.append(key, String(v)))
    else q.append(key, String(value))
  }
  return q.toString()
}

export async function request(method, path, { params, body } = {}) {
  const query = { ...(params || {}) }
  if (method === 'GET') query._t = Math.floor(Date.now() / 1000)
  const qs = toQuery(query)
  const url = '/api/v1' + path + (qs ? '?' + qs : '')
  const headers = authHeaders()
  const init = { method, headers, redirect: 'manual' }
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json'
    init.body = JSON.stringify(body)
  }
  let res
  try {
    res = await fetch(url, init)
  } catch (e) {
    throw new ApiError(0, '网络错误: ' + e.message)
  }
  // The server answers every unknown path with a redirect to "/".
  if (res.type === 'opaqueredirect' || res.status !== 200) {
    throw new ApiError(res.status, `接口不可用 (HTTP ${res.status || 301}): ${method} ${path}`)
  }
  let env
  try {
    env = await res.json()
  } catch {
    throw new ApiError(0, `接口返回的不是JSON: ${method} ${path}`)
  }
  return checkEnvelope(env)
}

// 40000 ends the session when the token check refused the request; a
// handler that refuses with the same code (choosing data rules before the
// role's menus are saved) leaves the session alone.
const HANDLER_REFUSALS = ['请先保存角色菜单权限!']
function isHandlerRefusal(message) {
  return HANDLER_REFUSALS.some((d) => (message || '').endsWith(d))
}

// A failed answer becomes an ApiError carrying the answer's own message.
export function checkEnvelope(env) {
  if (!env || env.success !== true) {
    const code = env ? env.code : 0
    if (code === CODE_NO_ACCESS && !isHandlerRefusal(env.message)) unauthorizedHandler(env.message)
    throw new ApiError(code, (env && env.message) || '请求失败')
  }
  return env
}

export function authHeaders() {
  const token = getToken()
  return token ? { 'X-Access-Token': `${HEAD_WORD} ${token}`, 'tenant-id': '0' } : { 'tenant-id': '0' }
}

export const get = (path, params) => request('GET', path, { params })
export const post = (path, body) => request('POST', path, { body })
export const put = (path, body) => request('PUT', path, { body })
export const del = (path, params) => request('DELETE', path, { params })
