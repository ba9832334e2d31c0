// The console in Debian's chromium against the real admin program. Run by
// console_browser_tests, which starts the program and sets the CONSOLE_* variables.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { createRequire } from 'node:module'
import fs from 'node:fs'
import path from 'node:path'

const env = (name) => {
  const v = process.env[name]
  if (!v) throw new Error(`${name} is not set: run this through console_browser_tests`)
  return v
}
const BASE = env('CONSOLE_URL')
const DIST = env('CONSOLE_DIST')
const ARTIFACTS = env('CONSOLE_ARTIFACTS')
const ADMIN_PASSWORD = env('CONSOLE_ADMIN_PASSWORD')
const CAPTCHA_LOG = env('CONSOLE_CAPTCHA_LOG')
const { chromium } = createRequire(path.join(env('CONSOLE_NODE_MODULES'), 'noop.js'))('playwright-core')

const TOKEN_KEY = 'tarnvale.console.token'
let context
let page
const usedCaptchas = new Set()

before(async () => {
  context = await chromium.launchPersistentContext(env('CONSOLE_PROFILE'), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1400, height: 900 },
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  })
  // Each wait is for a condition; on a loaded two-core machine one step can
  // take far longer than on a quiet one, and the run as a whole has its own limit.
  context.setDefaultTimeout(120_000)
  page = context.pages()[0] || (await context.newPage())
  page.on('pageerror', (e) => troubles.push(`page error: ${e.message}`) && note(`page error: ${e.message}`))
  page.on('console', (m) => m.type() === 'error' && note(`console: ${m.text()}`))
  page.on('request', (r) => openRequests.add(r))
  page.on('requestfinished', (r) => openRequests.delete(r))
  page.on('requestfailed', (r) => {
    openRequests.delete(r)
    note(`request failed: ${r.method()} ${r.url()}: ${r.failure()?.errorText}`)
    troubles.push(`request failed: ${r.method()} ${r.url()}`)
  })
  page.on('response', (r) => r.status() >= 400 && troubles.push(`HTTP ${r.status()}: ${r.url()}`))
})

// What the page did lately, and the requests it still waits for: a failing
// step reports them, so a page that never rendered says why.
const pageLog = []
const openRequests = new Set()
// Script errors and failed requests of the whole run, for the cases that promise none.
const troubles = []
function note(line) {
  pageLog.push(`${new Date().toISOString()} ${line}`)
  if (pageLog.length > 50) pageLog.shift()
}

after(async () => {
  if (context) await context.close()
})

// The test build of the admin program writes each issued captcha as a line
// "<id> <digits>"; the release build has no such output. A new id shows on the
// page as soon as the picture is asked for, so its line comes when the program
// has answered, however long that takes; the first picture on show was
// answered already, so a missing log means a release build.
async function issuedDigits(id) {
  if (!fs.existsSync(CAPTCHA_LOG)) {
    throw new Error(`no captcha log at ${CAPTCHA_LOG}: the admin program is not a test build`)
  }
  for (;;) {
    const lines = fs.readFileSync(CAPTCHA_LOG, 'utf8').split('\n')
    const hit = lines.reverse().find((l) => l.startsWith(id + ' '))
    if (hit) return hit.slice(id.length + 1).trim()
    await new Promise((r) => setTimeout(r, 50))
  }
}

const input = (name) =>
  page.locator(`[data-test="${name}"]`).locator('xpath=descendant-or-self::*[self::input or self::textarea]').first()
const modal = () => page.locator('.ant-modal-wrap:visible .ant-modal').last()
const drawer = () => page.locator('.ant-drawer-content-wrapper:visible').last()
const row = (text, within = page) => within.locator('.ant-table-tbody tr.ant-table-row:visible', { hasText: text })
// The table hides its pager when the answer's total is 0: an empty list shows the empty state.
const totalShows = (n, within = page) =>
  n === 0
    ? within.locator('.ant-table-tbody .ant-table-placeholder:visible .ant-empty').waitFor()
    : within.locator('.ant-pagination-total-text:visible', { hasText: `共 ${n} 条` }).waitFor()
// Toasts show at the top of the page, where a wide drawer has its close
// button: a click made while one is on show can land on it and leave the
// drawer open. The drawer is gone before the next step.
async function closeDrawer() {
  await page.locator('.ant-message-notice').first().waitFor({ state: 'detached' })
  await drawer().locator('.ant-drawer-close').click()
  await drawer().waitFor({ state: 'hidden' })
}
const popconfirm = () => page.locator('.ant-popover:visible .ant-popconfirm-buttons .ant-btn-primary').click()
const toast = (text) => page.locator('.ant-message-notice', { hasText: text }).first().waitFor()
const option = (text) => page.locator('.ant-select-dropdown:visible .ant-select-item-option', { hasText: text }).first()
// The filter of the search bar on show whose label is given.
const filterItem = (label) => page.locator('.search-bar:visible .ant-form-item', { has: page.locator(`label[title="${label}"]`) })
const filterInput = (label) => filterItem(label).locator('input').first()
async function filterPick(label, text) {
  await filterItem(label).locator('.ant-select-selector').click()
  await option(text).click()
}
const search = () => page.locator('.search-bar:visible [data-test="search"]').click()
const resetFilters = () => page.locator('.search-bar:visible [data-test="reset"]').click()

// The id of the captcha on show, once it is one that no attempt has used.
async function freshCaptcha() {
  const found = await page.waitForFunction((used) => {
    const id = document.querySelector('[data-test="captcha-image"]')?.getAttribute('data-check-key')
    return id && !used.includes(id) ? id : null
  }, [...usedCaptchas], { polling: 50 })
  const id = await found.jsonValue()
  usedCaptchas.add(id)
  return id
}

async function signIn(password = ADMIN_PASSWORD, username = 'admin') {
  await page.goto(BASE + '/#/login')
  const id = await freshCaptcha()
  await input('username').fill(username)
  await input('password').fill(password)
  await input('captcha').fill(await issuedDigits(id))
  await page.locator('[data-test="login-submit"]').click()
  await page.locator('.side-menu').waitFor()
}

// The API as the signed-in page calls it, or with another session's token.
async function api(method, p, { params, body, token } = {}) {
  token = token || (await page.evaluate((k) => sessionStorage.getItem(k), TOKEN_KEY))
  const qs = params ? '?' + new URLSearchParams(params).toString() : ''
  const res = await fetch(BASE + '/api/v1' + p + qs, {
    method,
    headers: { 'X-Access-Token': `tarnvale-admin-api ${token}`, ...(body === undefined ? {} : { 'Content-Type': 'application/json' }) },
    body: body === undefined ? undefined : JSON.stringify(body),
  })
  const j = await res.json()
  assert.equal(j.success, true, `${method} ${p}: ${j.message}`)
  return j
}

async function openPage(pathname) {
  // The page before stays on show until the new one is rendered: its table,
  // and its buttons of the same names, must not pass for the new page's.
  await page.evaluate(() => document.querySelectorAll('.ant-table').forEach((t) => t.setAttribute('data-left', '')))
  const again = page.url() === BASE + '/#' + pathname
  await page.goto(BASE + '/#' + pathname)
  if (again) await page.reload()
  await page.locator('.ant-table:not([data-left])').first().waitFor()
}

// A failing step leaves a screenshot of the page beside the other artifacts.
function uiTest(name, fn, options = {}) {
  test(name, options, async () => {
    try {
      // A toast of the case before (the same "已保存" as this one's) would pass for this one's.
      await page.locator('.ant-message-notice').first().waitFor({ state: 'detached' })
      await fn()
    } catch (e) {
      const file = 'failed-' + name.replace(/[^A-Za-z0-9]+/g, '-').slice(0, 40)
      await page.screenshot({ path: path.join(ARTIFACTS, file + '.png'), fullPage: true }).catch(() => {})
      const report = [`at ${page.url()}`, ...pageLog, ...[...openRequests].map((r) => `still open: ${r.method()} ${r.url()}`)]
      fs.writeFileSync(path.join(ARTIFACTS, file + '.txt'), report.join('\n') + '\n')
      console.error(report.join('\n'))
      throw e
    }
  })
}

function walk(dir, out = []) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name)
    if (e.isDirectory()) walk(p, out)
    else out.push(p)
  }
  return out
}

test('the program serves the built bundle: every file, index.html at "/", 301 for an unknown asset', async () => {
  const files = walk(DIST)
  assert.ok(files.some((f) => f.endsWith('.js')))
  for (const f of files) {
    const rel = path.relative(DIST, f).split(path.sep).join('/')
    const res = await fetch(`${BASE}/${rel}`)
    assert.equal(res.status, 200, rel)
    assert.ok(Buffer.from(await res.arrayBuffer()).equals(fs.readFileSync(f)), `${rel} differs from the build`)
  }
  const root = await fetch(BASE + '/')
  assert.equal(await root.text(), fs.readFileSync(path.join(DIST, 'index.html'), 'utf8'))
  const missing = await fetch(BASE + '/assets/no-such-chunk.js', { redirect: 'manual' })
  assert.equal(missing.status, 301)
  assert.equal(missing.headers.get('location'), '/')
})

uiTest('sign-in: a wrong captcha shows its message, then the right one signs in', async () => {
  await page.goto(BASE + '/')
  await page.waitForURL(/#\/login$/)
  const id = await freshCaptcha()
  const digits = await issuedDigits(id)
  const wrong = digits
    .split('')
    .map((d) => String((Number(d) + 1) % 10))
    .join('')
  await input('username').fill('admin')
  await input('password').fill(ADMIN_PASSWORD)
  await input('captcha').fill(wrong)
  await page.locator('[data-test="login-submit"]').click()
  await assert.doesNotReject(page.locator('[data-test="login-error"]', { hasText: '验证码错误' }).waitFor())
  // A failed attempt uses the captcha up: a new picture is fetched.
  const next = await freshCaptcha()
  assert.notEqual(next, id)
  await input('password').fill('not-the-password')
  await input('captcha').fill(await issuedDigits(next))
  await page.locator('[data-test="login-submit"]').click()
  await page.locator('[data-test="login-error"]', { hasText: '请检查您的账号或密码' }).waitFor()
  await signIn()
  assert.match(page.url(), /#\/dashboard\/analysis$/)
  const token = await page.evaluate((k) => sessionStorage.getItem(k), TOKEN_KEY)
  assert.ok(token && token.split('.').length === 3)
  assert.equal(await page.evaluate(() => localStorage.length), 0, 'nothing outlives the browser session')
})

// The seeded tree as the super-administrator sees it: hidden entries and the
// one menu without a role link left out; siblings ordered by sortNo.
const SEEDED = [
  ['首页', 0, []],
  ['身份管理', 1, [['分组管理', 0], ['账号管理', 1], ['身份源设置', 2]]],
  ['VPN管理', 2, [['访问策略', 0], ['在线会话', 1], ['分配地址', 2], ['其他设置', 4]]],
  ['应用管理', 2, [['应用分类', 0], ['Web应用', 1]]],
  ['终端管理', 3, [['设备列表', 0], ['授权记录', 1]]],
  ['日志审计', 4, [['VPN日志', 1], ['终端登录日志', 1], ['后台系统日志', 2]]],
]
const HIDDEN = ['用户管理', '角色管理', '菜单管理', '内网穿透']

function assertSiblings(shown, expected, where) {
  assert.deepEqual([...shown.map((s) => s.title)].sort(), expected.map((e) => e[0]).sort(), where)
  const order = new Map(expected.map((e) => [e[0], e[1]]))
  const sorts = shown.map((s) => order.get(s.title))
  assert.deepEqual(sorts, [...sorts].sort((a, b) => a - b), `${where}: out of sortNo order: ${shown.map((s) => s.title)}`)
}

// The side menu as shown: top entries with their pages.
function sideMenu() {
  return page.evaluate(() => {
    const text = (el) => (el ? el.textContent.trim() : '')
    return [...document.querySelectorAll('ul.side-menu > li')]
      .filter((li) => li.matches('.ant-menu-submenu, .ant-menu-item'))
      .map((li) => {
        const sub = li.matches('.ant-menu-submenu')
        const titleEl = sub ? li.querySelector('.ant-menu-submenu-title .ant-menu-title-content') : li.querySelector('.ant-menu-title-content')
        const children = sub
          ? [...li.querySelectorAll(':scope > ul > li.ant-menu-item')].map((c) => ({
              title: text(c.querySelector('.ant-menu-title-content')),
              icon: !!c.querySelector('.anticon'),
            }))
          : []
        return { title: text(titleEl), icon: !!li.querySelector('.anticon'), children }
      })
  })
}

uiTest('the menu matches the seeded tree, with icons, and hidden pages under the header', async () => {
  const tree = await sideMenu()
  assertSiblings(tree, SEEDED, 'top menus')
  for (const [title, , children] of SEEDED) {
    const node = tree.find((t) => t.title === title)
    assert.ok(node.icon, `${title} has an icon`)
    assertSiblings(node.children, children, title)
  }
  await page.locator('[data-test="system-pages"]').hover()
  for (const t of HIDDEN) await page.locator(`[data-system-page="${t}"]`).waitFor()
  await page.keyboard.press('Escape')
})

uiTest('accounts: one created in the form is found in the list by its page and by a filter', async () => {
  await openPage('/identity/account')
  await page.locator('[data-test="add"]').click()
  await input('account-name').fill('Browser.User')
  await input('account-realName').fill('浏览器用户')
  await input('account-email').fill('browser.user@example.com')
  await input('account-password').fill('  short ')
  await input('account-confirm').fill('  short ')
  await modal().locator('.ant-btn-primary').click()
  await modal().locator('[data-test="form-error"]', { hasText: '密码长度不能低于8位' }).waitFor()
  await input('account-password').fill('Passw0rd-1')
  await input('account-confirm').fill('Passw0rd-1')
  await modal().locator('.ant-btn-primary').click()
  await modal().waitFor({ state: 'hidden' })
  // Ten newer accounts push it to the second page (newest first).
  for (let i = 0; i < 10; i++) {
    await api('POST', '/identity/account', {
      body: { name: `page-${i}`, realName: `Page ${i}`, email: `p${i}@example.com`, password: 'Passw0rd-1', confirmpassword: 'Passw0rd-1' },
    })
  }
  await openPage('/identity/account')
  const total = (await api('GET', '/identity/account', { params: { pageNo: 1, pageSize: 10 } })).total
  await page.locator('.ant-pagination-total-text', { hasText: `共 ${total} 条` }).waitFor()
  assert.equal(await page.locator('.ant-table-tbody tr', { hasText: 'browser.user' }).count(), 0)
  await page.locator('.ant-pagination-item-2').click()
  await page.locator('.ant-table-tbody tr', { hasText: 'browser.user' }).waitFor()
  await page.screenshot({ path: path.join(ARTIFACTS, 'accounts.png'), fullPage: true })
  await input('filter-name').fill('browser')
  await page.locator('[data-test="search"]').click()
  await page.locator('.ant-pagination-total-text', { hasText: '共 1 条' }).waitFor()
  await page.locator('.ant-table-tbody tr', { hasText: '浏览器用户' }).waitFor()
})

uiTest('access policy: a negative port is refused as typed, then the policy is created, listed and stored as entered', async () => {
  await openPage('/vpn/policy')
  await page.locator('[data-test="add"]').click()
  await input('policy-name').fill('browser-default')
  await modal().locator('[data-test="acl-add"]').click()
  await input('acl-ipNet-0').fill('198.51.100.0/24')
  // Leaving the field must not turn -1 into 0, which would mean every port.
  await input('acl-port-0').fill('-1')
  await input('acl-ipNet-0').click()
  assert.equal(await input('acl-port-0').inputValue(), '-1')
  await modal().locator('.ant-btn-primary').last().click()
  await modal().locator('[data-test="form-error"]', { hasText: 'acl[0].port 不在0到65535之间: -1' }).waitFor()
  assert.equal((await api('GET', '/vpn/policy', { params: { name: 'browser-default' } })).total, 0)
  await input('acl-port-0').fill('443')
  await modal().locator('.ant-btn-primary').last().click()
  await modal().waitFor({ state: 'hidden' })
  await page.locator('.ant-table-tbody tr', { hasText: 'browser-default' }).waitFor()
  const rows = (await api('GET', '/vpn/policy', { params: { name: 'browser-default' } })).result
  assert.equal(rows.length, 1)
  assert.equal(rows[0].type, 'default')
  assert.deepEqual(
    rows[0].acl.map((a) => ({ ipNet: a.ipNet, port: a.port, action: a.action })),
    [{ ipNet: '198.51.100.0/24', port: 443, action: 'allow' }],
  )
})

uiTest('console users: the form shows the answers, a created user is found, edited and frozen', async () => {
  await openPage('/isystem/user')
  await page.locator('[data-test="add"]').click()
  // The name is checked with the server as soon as the field is left.
  await input('user-username').fill('admin')
  await input('user-realname').click()
  await modal().locator('.ant-form-item-explain-error', { hasText: '该值不可用，系统中已存在!' }).waitFor()
  await input('user-username').fill('operator1')
  await input('user-realname').fill('值班员')
  await input('user-workNo').fill('W001')
  await input('user-password').fill('short')
  await input('user-confirm').fill('short')
  await modal().locator('.ant-btn-primary').last().click()
  await modal().locator('[data-test="form-error"]', { hasText: '密码长度不能低于8位' }).waitFor()
  await input('user-password').fill('Passw0rd-1')
  await input('user-confirm').fill('Passw0rd-1')
  await modal().locator('.ant-btn-primary').last().click()
  await modal().waitFor({ state: 'hidden' })
  const row = page.locator('.ant-table-tbody tr', { hasText: 'operator1' })
  await row.waitFor()

  await row.locator('[data-test="edit"]').click()
  await input('user-realname').fill('夜班值班员')
  await modal().locator('.ant-btn-primary').last().click()
  await modal().waitFor({ state: 'hidden' })
  await page.locator('.ant-table-tbody tr', { hasText: '夜班值班员' }).waitFor()
  await row.locator('a', { hasText: /^冻结$/ }).click()
  await row.locator('.ant-tag', { hasText: '冻结' }).waitFor()
  await page.screenshot({ path: path.join(ARTIFACTS, 'console-users.png'), fullPage: true })
  const stored = (await api('GET', '/sys/user/list', { params: { username: 'operator1' } })).result
  assert.deepEqual(
    stored.map((u) => ({ username: u.username, realname: u.realname, workNo: u.workNo, status: u.status })),
    [{ username: 'operator1', realname: '夜班值班员', workNo: 'W001', status: 2 }],
  )
})

uiTest(
  "console users: a user's roles are edited in the form",
  async () => {
    await api('POST', '/sys/role/add', { body: { roleName: '审计员', roleCode: 'auditor', desc: '只读' } })
    const roles = (await api('GET', '/sys/role/queryall')).result
    const auditor = roles.find((r) => r.roleName === '审计员')
    const user = (await api('GET', '/sys/user/list', { params: { username: 'operator1' } })).result[0]
    await openPage('/isystem/user')
    await page.locator('.ant-table-tbody tr', { hasText: 'operator1' }).locator('[data-test="edit"]').click()
    await modal().locator('[data-test="user-roles"]').click()
    await page.locator('.ant-select-dropdown:visible .ant-select-item-option', { hasText: '审计员' }).click()
    await modal().locator('.ant-modal-title').click()
    await modal().locator('.ant-btn-primary').last().click()
    await modal().waitFor({ state: 'hidden' })
    const ids = (await api('GET', '/sys/user/queryUserRole', { params: { userid: user.id } })).result
    assert.deepEqual(ids, [auditor.id])
  },
)

uiTest('dashboard: the trend chart is drawn and the top ten names the seeded account', async () => {
  await page.goto(BASE + '/#/dashboard/analysis')
  const canvas = page.locator('[data-test="trend-chart"] canvas')
  await canvas.waitFor()
  // Three seeded days of connections: three points on the line.
  await page.locator('[data-test="trend-chart"][data-points="3"]').waitFor()
  await page.locator('[data-test="top10"] .ant-table-tbody tr', { hasText: env('CONSOLE_DASH_ACCOUNT') }).waitFor()
  // Drawn means pixels: an empty canvas holds none. The drawing is animated.
  await page.waitForFunction(() => {
    const c = document.querySelector('[data-test="trend-chart"] canvas')
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data
    let n = 0
    for (let k = 3; k < d.length; k += 4) if (d[k] > 0) n++
    return n >= 500
  }, null, { polling: 100 })
  await page.screenshot({ path: path.join(ARTIFACTS, 'dashboard.png'), fullPage: true })
})

// The menu editor as an administrator uses it: the tree of top menus, the
// parent picker, a button below a page, the edit that rewrites every field,
// one data rule per menu, and the refusal to delete built-in entries.
const IDENTITY_ID = '654b315ea54d758f12499758'
// 日志审计 and its three pages.
const LOG_MENUS = ['6638a21fbdfda1a23c6d37ed', '64f5d583bdfda1370fee39e2', '6638a7e6bdfda1a23c6d37ee', '6638aa55bdfda1a23c6d37ef']
const findMenu = (nodes, title) => {
  for (const n of nodes || []) {
    if (n.meta && n.meta.title === title) return n
    const hit = findMenu(n.children, title)
    if (hit) return hit
  }
  return null
}
const storedMenus = async () => (await api('GET', '/sys/permission/getSystemMenuList', { params: { pageNo: 1, pageSize: 100 } })).result

uiTest('menus: the seeded tree is listed; a page and a button are added through the pickers, edited, given a data rule; built-in entries stay', async () => {
  await openPage('/isystem/newPermissionList')
  await totalShows(6)
  const home = row('首页').first()
  assert.equal(await home.locator('[data-test="delete"]').count(), 0, 'a built-in menu offers no delete')
  await home.locator('.ant-checkbox-input').check()
  await page.locator('[data-test="delete-batch"]').click()
  await popconfirm()
  await toast('删除的菜单存在内置菜单，不可以删除')
  await home.locator('.ant-checkbox-input').uncheck()
  const identity = row('身份管理').first()

  // A sub-menu whose path names an existing route is refused by the store.
  await page.locator('[data-test="add"]').click()
  await modal().locator('[data-test="menu-type"] label', { hasText: '子菜单' }).click()
  await input('menu-title').fill('浏览器页')
  await modal().locator('[data-test="menu-parent"]').click()
  await page.locator('.ant-select-dropdown:visible .ant-select-tree-node-content-wrapper', { hasText: '身份管理' }).click()
  await input('menu-path').fill('/identity/account')
  await input('menu-component').fill('identity/Group')
  await modal().locator('.ant-modal-title').click()
  await modal().locator('.ant-btn-primary').last().click()
  await modal().locator('[data-test="form-error"]', { hasText: '数据库错误' }).waitFor()
  await input('menu-path').fill('/identity/browser')
  await modal().locator('.ant-btn-primary').last().click()
  await modal().waitFor({ state: 'hidden' })
  await identity.locator('.ant-table-row-expand-icon').click()
  await row('浏览器页').locator('[data-test="add-child"]').click()
  await modal().locator('[data-test="menu-type"] label', { hasText: '按钮权限' }).click()
  await input('menu-title').fill('新增按钮')
  await input('menu-perms').fill('browser:add')
  await modal().locator('.ant-btn-primary').last().click()
  await modal().waitFor({ state: 'hidden' })
  let page1 = findMenu(await storedMenus(), '浏览器页')
  assert.deepEqual(
    { name: page1.name, parentId: page1.parentId, component: page1.component, componentName: page1.meta.componentName, menuType: page1.menuType },
    { name: 'identity-browser', parentId: IDENTITY_ID, component: 'identity/Group', componentName: 'Group', menuType: 1 },
  )
  assert.deepEqual(
    page1.children.map((b) => ({ name: b.name, menuType: b.menuType, perms: b.perms, component: b.component })),
    [{ name: 'browser:add', menuType: 2, perms: 'browser:add', component: '' }],
  )

  // The edit writes every field: what the form does not change must survive it.
  await row('浏览器页').first().locator('[data-test="edit"]').click()
  await input('menu-title').fill('浏览器测试页')
  await input('menu-sortNo').fill('9')
  await modal().locator('.ant-btn-primary').last().click()
  await modal().waitFor({ state: 'hidden' })
  page1 = findMenu(await storedMenus(), '浏览器测试页')
  assert.deepEqual(
    { path: page1.path, component: page1.component, parentId: page1.parentId, sortNo: page1.sortNo, route: page1.route },
    { path: '/identity/browser', component: 'identity/Group', parentId: IDENTITY_ID, sortNo: 9, route: true },
  )

  // One data rule per menu; a value that is not JSON is refused in the form.
  await row('浏览器测试页').first().locator('[data-test="rules"]').click()
  await drawer().locator('[data-test="rule-add"]').click()
  await input('rule-name').fill('本部门')
  await input('rule-field').fill('workNo')
  await input('rule-value').fill('A01')
  await modal().locator('.ant-btn-primary').last().click()
  await modal().locator('.ant-form-item-explain-error', { hasText: '字段值必须是mongo查询语句的json格式' }).waitFor()
  await input('rule-value').fill('{"$in": ["A01", "A02"]}')
  await modal().locator('.ant-btn-primary').last().click()
  await modal().waitFor({ state: 'hidden' })
  await row('本部门', drawer()).waitFor()
  assert.ok(await drawer().locator('[data-test="rule-add"]').isDisabled(), 'a menu holds one rule')
  await closeDrawer()
  await row('浏览器测试页').first().locator('.ant-tag', { hasText: '数据规则' }).waitFor()
  const rules = (await api('GET', '/sys/permission/getPermissionRule', { params: { menuId: page1.id } })).result
  assert.deepEqual(rules.map((r) => [r.name, r.field, r.value, r.status]), [['本部门', 'workNo', '{"$in": ["A01", "A02"]}', 1]])

  // Deleting the button leaves the page without children.
  await row('浏览器测试页').first().locator('.ant-table-row-expand-icon').click()
  await row('新增按钮').locator('[data-test="delete"]').click()
  await popconfirm()
  await row('新增按钮').waitFor({ state: 'detached' })
  assert.equal(findMenu(await storedMenus(), '浏览器测试页').children, undefined)
})

uiTest('roles: a role gets menus through the tree with their parents, a data rule and a user; the built-in role keeps its hidden pages', async () => {
  const superId = '5e36ddf74da8ad2e24fb5f51'
  const linkedBefore = new Set((await api('GET', '/sys/permission/queryRolePermission', { params: { roleId: superId } })).result)
  await openPage('/isystem/roleUserList')
  await page.locator('[data-test="add"]').click()
  await input('role-roleName').fill('审计员')
  await input('role-roleCode').fill('auditor2')
  await modal().locator('.ant-btn-primary').last().click()
  await modal().locator('[data-test="form-error"]', { hasText: '数据库错误' }).waitFor()
  await input('role-roleName').fill('运维员')
  await input('role-roleCode').fill('ops')
  await modal().locator('.ant-btn-primary').last().click()
  await modal().waitFor({ state: 'hidden' })
  await totalShows(3)
  const role = (await api('GET', '/sys/role/list', { params: { roleName: '运维员' } })).result[0]
  const page1 = findMenu(await storedMenus(), '浏览器测试页')
  const node = (title) => drawer().locator('.ant-tree-treenode', { has: page.locator(`.ant-tree-title span:text-is("${title}")`) })

  await row('运维员').locator('[data-test="role-menus"]').click()
  await node('浏览器测试页').locator('.ant-tree-checkbox').click()
  // Choosing rules before the links are saved is refused, and the session goes on.
  await node('浏览器测试页').locator('[data-test="role-rules"]').click()
  await modal().locator('.ant-checkbox-wrapper', { hasText: '本部门' }).click()
  await modal().locator('.ant-btn-primary').last().click()
  await modal().locator('[data-test="form-error"]', { hasText: '请先保存角色菜单权限!' }).waitFor()
  await modal().locator('.ant-btn').first().click()
  await modal().waitFor({ state: 'hidden' })
  await drawer().locator('[data-test="role-menus-save"]').click()
  await drawer().waitFor({ state: 'hidden' })
  const linked = (await api('GET', '/sys/permission/queryRolePermission', { params: { roleId: role.id } })).result
  assert.deepEqual([...linked].sort(), [IDENTITY_ID, page1.id].sort(), 'the page is saved with its parent')

  await row('运维员').locator('[data-test="role-menus"]').click()
  await node('浏览器测试页').locator('.ant-tree-checkbox-checked').waitFor()
  await node('浏览器测试页').locator('[data-test="role-rules"]').click()
  await modal().locator('.ant-checkbox-wrapper', { hasText: '本部门' }).click()
  await modal().locator('.ant-btn-primary').last().click()
  await modal().waitFor({ state: 'hidden' })
  const rule = (await api('GET', '/sys/permission/getPermissionRule', { params: { menuId: page1.id } })).result[0]
  const chosen = (await api('GET', '/sys/role/dataPerms', { params: { roleId: role.id, menuId: page1.id } })).result
  assert.deepEqual(chosen.roleDataPerms, [rule.id])
  // Ticking the half-ticked parent ticks every page below it; unticking it clears them all.
  await node('身份管理').locator('.ant-tree-checkbox-indeterminate').waitFor()
  await node('身份管理').locator('.ant-tree-checkbox').click()
  await node('账号管理').locator('.ant-tree-checkbox-checked').waitFor()
  await node('身份管理').locator('.ant-tree-checkbox').click()
  await node('浏览器测试页').locator('.ant-tree-checkbox-checked').waitFor({ state: 'detached' })
  await node('账号管理').locator('.ant-tree-checkbox-checked').waitFor({ state: 'detached' })
  await closeDrawer()

  await row('运维员').locator('[data-test="role-users"]').click()
  await drawer().locator('[data-test="role-user-pick"]').click()
  await option('operator1').click()
  await drawer().locator('.ant-drawer-title').click()
  await drawer().locator('[data-test="role-user-add"]').click()
  await row('operator1', drawer()).waitFor()
  const holders = await api('GET', '/sys/user/userRoleList', { params: { roleId: role.id } })
  assert.deepEqual([holders.total, holders.result.map((u) => u.username)], [1, ['operator1']])
  await row('operator1', drawer()).locator('[data-test="role-user-remove"]').click()
  await popconfirm()
  await row('operator1', drawer()).waitFor({ state: 'detached' })
  assert.equal((await api('GET', '/sys/user/userRoleList', { params: { roleId: role.id } })).total, 0)
  await closeDrawer()

  // The picker leaves hidden pages out; saving the built-in role unchanged keeps their links.
  await row('超级管理员').locator('[data-test="role-menus"]').click()
  await node('账号管理').locator('.ant-tree-checkbox-checked').waitFor()
  await drawer().locator('[data-test="role-menus-save"]').click()
  await drawer().waitFor({ state: 'hidden' })
  const linkedAfter = new Set((await api('GET', '/sys/permission/queryRolePermission', { params: { roleId: superId } })).result)
  assert.deepEqual([...linkedAfter].sort(), [...linkedBefore].sort())
})

const LDAP_MISSING = process.env.CONSOLE_LDAP_MISSING
uiTest(
  'LDAP source: wrong password and a five-field schedule show their answers; tried, saved and imported from slapd',
  async () => {
    await page.goto(BASE + '/#/identity/account/source')
    await page.locator('[data-test="source-ldapUrl"]').waitFor()
    await input('source-ldapUrl').fill(env('CONSOLE_LDAP_URL'))
    await input('source-ldapUserName').fill(env('CONSOLE_LDAP_BIND_DN'))
    await input('source-ldapPassword').fill('not-the-password')
    await input('source-ldapBaseDn').fill(' ' + env('CONSOLE_LDAP_BASE') + ' ')
    await input('source-ldapFilter').fill('(objectClass=inetOrgPerson)')
    await input('source-map-username').fill('uid')
    await input('source-map-realName').fill('cn')
    await input('source-map-email').fill('mail')
    await page.locator('[data-test="source-trial"]').click()
    await page.locator('[data-test="form-error"]', { hasText: '参数错误' }).waitFor()
    await input('source-ldapPassword').fill(env('CONSOLE_LDAP_PASSWORD'))
    await page.locator('[data-test="source-trial"]').click()
    const trial = page.locator('[data-test="source-trial-rows"]')
    await row('carol', trial).filter({ hasText: 'Carol Dir' }).filter({ hasText: '正常' }).waitFor()
    await row('erin', trial).filter({ hasText: '冻结' }).waitFor()

    await page.locator('[data-test="source-enable"]').click()
    await input('source-cron').fill('0 0 3 * *')
    await page.locator('[data-test="source-save"]').click()
    await page.locator('[data-test="form-error"]', { hasText: '参数错误' }).waitFor()
    assert.equal((await api('GET', '/identity/account/source')).result, null, 'a refused save stores nothing')
    await input('source-cron').fill('0 0 3 * * *')
    await page.locator('[data-test="source-save"]').click()
    await toast('已保存')
    const stored = (await api('GET', '/identity/account/source')).result
    assert.deepEqual(
      [stored.ldapUrl, stored.ldapPassword, stored.cron, stored.enable, JSON.parse(stored.ldapAttributeMap)],
      [env('CONSOLE_LDAP_URL'), '', '0 0 3 * * *', true, { username: 'uid', realName: 'cn', email: 'mail' }],
    )

    // After a reload the password field is empty: the import reuses the stored one.
    await page.reload()
    await page.waitForFunction(() => (document.querySelector('[data-test="source-ldapUrl"]')?.value || '').startsWith('ldap'))
    assert.equal(await input('source-ldapPassword').inputValue(), '')
    await page.locator('[data-test="source-import"]').click()
    await popconfirm()
    await toast('导入完成')
    const imported = (await api('GET', '/identity/account', { params: { pageNo: 1, pageSize: 50 } })).result
    const byName = Object.fromEntries(imported.filter((a) => a.source === 'ldap').map((a) => [a.name, [a.realName, a.email, a.status]]))
    assert.deepEqual(byName, { carol: ['Carol Dir', 'carol@example.com', 1], erin: ['Erin Dir', 'erin@example.com', 2] })
  },
  { skip: LDAP_MISSING ? `no directory: ${LDAP_MISSING}` : false },
)

uiTest('devices and authorisations: listed with account names and filtered; an authorisation is blocked and allowed again', async () => {
  const account = env('CONSOLE_DASH_ACCOUNT')
  await openPage('/device/list')
  await totalShows(2)
  await row('alpha-host').filter({ hasText: account }).filter({ hasText: '在线' }).waitFor()
  await row('beta-host').filter({ hasText: '离线' }).waitFor()
  await filterInput('主机名').fill('beta')
  await search()
  await totalShows(1)
  await resetFilters()
  await totalShows(2)
  await filterItem('最近账号').locator('.ant-select-selector').click()
  await page.keyboard.type(account)
  await option(account).click()
  await search()
  await totalShows(1)
  await row('alpha-host').waitFor()

  await openPage('/device/authInfo')
  await totalShows(2)
  const beta = row('beta-host')
  await beta.filter({ hasText: account }).filter({ hasText: '已授权' }).waitFor()
  await beta.locator('a', { hasText: '禁用' }).click()
  await popconfirm()
  await beta.locator('.ant-tag', { hasText: '已禁用' }).waitFor()
  const status = async () =>
    (await api('GET', '/device/auth', { params: { deviceCode: 'BETA', pageNo: 1, pageSize: 10 } })).result.map((a) => a.status)
  assert.deepEqual(await status(), [0])
  await beta.locator('a', { hasText: '授权' }).click()
  await beta.locator('.ant-tag', { hasText: '已授权' }).waitFor()
  assert.deepEqual(await status(), [1])
  await filterInput('设备码').fill('dev-beta')
  await search()
  await totalShows(1)
  await resetFilters()
  await filterInput('账号').fill('nobody')
  await search()
  await totalShows(0)
})

uiTest('audit lists: client sign-ins, sessions, access audit, console sign-ins and operations, each filtered', async () => {
  await openPage('/audit/account/loginLog')
  await totalShows(3)
  await filterPick('结果', '失败')
  await search()
  await totalShows(1)
  await row('密码错误').waitFor()
  await resetFilters()
  await filterPick('方式', '自动登录')
  await search()
  await totalShows(1)

  await openPage('/audit/vpn/log')
  await totalShows(7)
  await filterPick('状态', '登录失败')
  await search()
  await totalShows(1)
  await row('ghost').waitFor()
  await filterPick('状态', '隧道已断开')
  await search()
  await totalShows(3)
  await page.locator('.ant-tabs-tab', { hasText: '访问审计' }).click()
  await totalShows(2)
  await row('intranet.example.com').filter({ hasText: env('CONSOLE_DASH_ACCOUNT') }).filter({ hasText: 'HTTPS' }).waitFor()
  await filterInput('目的地址').fill('203.0.113.53')
  await search()
  await totalShows(1)
  await row('UDP').waitFor()

  await openPage('/audit/admin/log')
  await filterPick('结果', '失败')
  await search()
  await row('密码不正确').first().waitFor()
  const failed = (await api('GET', '/audit/admin/loginLog', { params: { success: false, pageNo: 1, pageSize: 10 } })).total
  await totalShows(failed)
  // A range in the past holds no sign-in.
  const range = filterItem('时间').locator('input')
  await range.nth(0).click()
  await range.nth(0).fill('2020-01-01 00:00:00')
  await range.nth(0).press('Enter')
  await range.nth(1).fill('2020-01-02 00:00:00')
  await range.nth(1).press('Enter')
  await search()
  await totalShows(0)
  await page.locator('.ant-tabs-tab', { hasText: '操作日志' }).click()
  await filterInput('操作').fill('新增用户信息')
  await search()
  const made = await api('GET', '/audit/admin/operateLog', { params: { content: '新增用户信息', pageNo: 1, pageSize: 10 } })
  assert.ok(made.total >= 11, `${made.total} account creations logged`)
  await totalShows(made.total)
  await row('新增用户信息').first().filter({ hasText: 'admin' }).filter({ hasText: 'POST' }).waitFor()
})

// Port mappings live at the relay management service (its test double here,
// which texts no one: its code is CONSOLE_SMS_CODE); every change carries the code.
uiTest('port mappings: a wrong code shows the service answer; created, edited, filtered and deleted with the code', async () => {
  const code = env('CONSOLE_SMS_CODE')
  await openPage('/isystem/portMapping')
  await page.locator('[data-test="add"]').click()
  await input('map-name').fill('intranet-web')
  await input('map-localIp').fill('127.0.0.1')
  await input('map-localPort').fill('8081')
  await input('map-desc').fill('内网网站')
  await modal().locator('[data-test="sms-send"]').click()
  await toast('验证码已发送')
  await modal().locator('[data-test="sms-code"]').fill('000000')
  await modal().locator('.ant-btn-primary').last().click()
  await modal().locator('[data-test="form-error"]', { hasText: '云端返回错误' }).waitFor()
  await modal().locator('[data-test="sms-code"]').fill(code)
  await modal().locator('.ant-btn-primary').last().click()
  await modal().waitFor({ state: 'hidden' })
  const web = row('intranet-web')
  await web.filter({ hasText: '127.0.0.1:8081' }).filter({ hasText: '长期' }).waitFor()
  let stored = (await api('GET', '/sys/client/proxy')).result
  assert.deepEqual(
    stored.map((m) => [m.name, m.type, m.localIp, m.localPort, m.desc]),
    [['intranet-web', 'tcp', '127.0.0.1', 8081, '内网网站']],
  )
  await web.locator('[data-test="edit"]').click()
  await input('map-localPort').fill('8082')
  const expire = modal().locator('.ant-picker input')
  await expire.click()
  await expire.fill('2030-01-02 03:04:05')
  await expire.press('Enter')
  await modal().locator('[data-test="sms-code"]').fill(code)
  await modal().locator('.ant-btn-primary').last().click()
  await modal().waitFor({ state: 'hidden' })
  await web.filter({ hasText: '127.0.0.1:8082' }).filter({ hasText: '2030-01-02 03:04:05' }).waitFor()
  stored = (await api('GET', '/sys/client/proxy')).result
  assert.deepEqual(stored.map((m) => [m.localPort, new Date(m.expireTime).getTime()]), [[8082, new Date(2030, 0, 2, 3, 4, 5).getTime()]])

  await filterInput('名称').fill('nothing-like-it')
  await search()
  await totalShows(0)
  await filterInput('名称').fill('intranet')
  await search()
  await totalShows(1)

  await web.locator('[data-test="delete"]').click()
  await modal().locator('.ant-btn-primary').last().click()
  await modal().locator('[data-test="form-error"]', { hasText: '请输入短信验证码' }).waitFor()
  await modal().locator('[data-test="sms-code"]').fill('000000')
  await modal().locator('.ant-btn-primary').last().click()
  await modal().locator('[data-test="form-error"]', { hasText: '云端返回错误' }).waitFor()
  await modal().locator('[data-test="sms-code"]').fill(code)
  await modal().locator('.ant-btn-primary').last().click()
  await modal().waitFor({ state: 'hidden' })
  await web.waitFor({ state: 'detached' })
  assert.deepEqual((await api('GET', '/sys/client/proxy')).result, [])
})

uiTest('a console user whose role grants the log pages sees only them; its role taken away shows as a refusal', async () => {
  const password = 'Auditor-Pass-1'
  const adminToken = await page.evaluate((k) => sessionStorage.getItem(k), TOKEN_KEY)
  // 日志审计 alone, ticked in the role's tree: its three pages come with it.
  await api('POST', '/sys/role/add', { body: { roleName: '日志审计员', roleCode: 'log-auditor' } })
  const role = (await api('GET', '/sys/role/list', { params: { roleName: '日志审计员' } })).result[0]
  await openPage('/isystem/roleUserList')
  await row('日志审计员').locator('[data-test="role-menus"]').click()
  const node = (title) => drawer().locator('.ant-tree-treenode', { has: page.locator(`.ant-tree-title span:text-is("${title}")`) })
  await node('日志审计').locator('.ant-tree-checkbox').click()
  await node('后台系统日志').locator('.ant-tree-checkbox-checked').waitFor()
  await drawer().locator('[data-test="role-menus-save"]').click()
  await drawer().waitFor({ state: 'hidden' })
  const linked = (await api('GET', '/sys/permission/queryRolePermission', { params: { roleId: role.id } })).result
  assert.deepEqual([...linked].sort(), [...LOG_MENUS].sort())
  await api('POST', '/sys/user/add', {
    body: { username: 'auditor1', realname: '审计员甲', workNo: 'A077', password, confirmpassword: password },
  })
  const user = (await api('GET', '/sys/user/list', { params: { username: 'auditor1' } })).result[0]
  await api('POST', '/sys/user/addSysUserRole', { body: { roleId: role.id, userIdList: [user.id] } })

  await page.evaluate(() => sessionStorage.clear())
  await signIn(password, 'auditor1')
  const seen = troubles.length
  const tree = await sideMenu()
  assertSiblings(tree, SEEDED.filter((t) => t[0] === '日志审计'), 'top menus of the log role')
  assertSiblings(tree[0].children, SEEDED.find((t) => t[0] === '日志审计')[2], '日志审计')
  assert.equal(await page.locator('[data-test="system-pages"]').count(), 0, 'no system page is reachable')
  for (const p of ['/audit/account/loginLog', '/audit/admin/log', '/audit/vpn/log']) await openPage(p)
  // A page outside its menus is not a route of its console.
  await page.goto(BASE + '/#/identity/account')
  await page.waitForURL((u) => !u.hash.startsWith('#/identity'))
  assert.deepEqual(troubles.slice(seen), [], 'no failed request on its pages')

  // Taken away while its page is on show: the next search is refused, and says so.
  await openPage('/audit/account/loginLog')
  await api('DELETE', '/sys/user/deleteUserRole', { params: { roleId: role.id, userId: user.id }, token: adminToken })
  await search()
  await toast('未授权操作: GET /api/v1/audit/account/loginLog')
})

uiTest('a password change says the session has ended and shows the sign-in page at once; the new password signs in', async () => {
  const changed = 'Changed-Pa55word'
  async function change(from, to) {
    await page.locator('[data-test="user-menu"]').hover()
    await page.locator('[data-test="change-password"]').click()
    await input('own-oldpassword').fill(from)
    await input('own-password').fill(to)
    await input('own-confirmpassword').fill(to)
    await modal().locator('.ant-btn-primary').last().click()
    await toast('密码已修改，请使用新密码重新登录')
    await page.waitForURL(/#\/login$/)
    assert.equal(await page.evaluate((k) => sessionStorage.getItem(k), TOKEN_KEY), null)
    // Nothing was asked with the revoked token, so no refusal shows.
    assert.equal(await page.locator('.ant-message-notice', { hasText: '登录已失效' }).count(), 0)
  }
  // Signed out first: the sign-in page sends a signed-in user home.
  await page.evaluate(() => sessionStorage.clear())
  await signIn()
  await change(ADMIN_PASSWORD, changed)
  await signIn(changed)
  await change(changed, ADMIN_PASSWORD)
})

uiTest('a 40000 answer returns to the sign-in page', async () => {
  await page.evaluate((k) => sessionStorage.setItem(k, 'not.a.token'), TOKEN_KEY)
  await page.goto(BASE + '/#/identity/group')
  await page.reload()
  await page.waitForURL(/#\/login$/)
  assert.equal(await page.evaluate((k) => sessionStorage.getItem(k), TOKEN_KEY), null)
})

uiTest('sign-out drops the token and shows the sign-in page', async () => {
  await signIn()
  await page.locator('[data-test="user-menu"]').hover()
  await page.locator('[data-test="logout"]').click()
  await page.waitForURL(/#\/login$/)
  assert.equal(await page.evaluate((k) => sessionStorage.getItem(k), TOKEN_KEY), null)
  await page.goto(BASE + '/#/identity/account')
  await page.waitForURL(/#\/login$/)
})
