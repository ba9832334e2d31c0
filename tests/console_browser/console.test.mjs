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
  page = context.pages()[0] || (await context.newPage())
})

after(async () => {
  if (context) await context.close()
})

// The test build of the admin program writes each issued captcha as a line
// "<id> <digits>"; the release build has no such output.
async function issuedDigits(id) {
  for (let i = 0; i < 100; i++) {
    const lines = fs.existsSync(CAPTCHA_LOG) ? fs.readFileSync(CAPTCHA_LOG, 'utf8').split('\n') : []
    const hit = lines.reverse().find((l) => l.startsWith(id + ' '))
    if (hit) return hit.slice(id.length + 1).trim()
    await new Promise((r) => setTimeout(r, 50))
  }
  throw new Error(`no digits for captcha ${id} in ${CAPTCHA_LOG}: the admin program is not a test build`)
}

const input = (name) => page.locator(`[data-test="${name}"]`).locator('xpath=descendant-or-self::input').first()
const modal = () => page.locator('.ant-modal-wrap:visible .ant-modal').last()

// The id of the captcha on show, once it is one that no attempt has used.
async function freshCaptcha() {
  const img = page.locator('[data-test="captcha-image"]')
  for (let i = 0; i < 200; i++) {
    await img.waitFor()
    const id = await img.getAttribute('data-check-key')
    if (id && !usedCaptchas.has(id)) {
      usedCaptchas.add(id)
      return id
    }
    await page.waitForTimeout(50)
  }
  throw new Error('the sign-in page shows no new captcha')
}

async function signIn(password = ADMIN_PASSWORD) {
  await page.goto(BASE + '/#/login')
  const id = await freshCaptcha()
  await input('username').fill('admin')
  await input('password').fill(password)
  await input('captcha').fill(await issuedDigits(id))
  await page.locator('[data-test="login-submit"]').click()
  await page.locator('.side-menu').waitFor()
}

// The API as the signed-in page calls it.
async function api(method, p, { params, body } = {}) {
  const token = await page.evaluate((k) => sessionStorage.getItem(k), TOKEN_KEY)
  const qs = params ? '?' + new URLSearchParams(params).toString() : ''
  const res = await fetch(BASE + '/api/v1' + p + qs, {
    method,
    headers: { 'X-Access-Token': `tarnvale-admin-api ${token}`, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  })
  const j = await res.json()
  assert.equal(j.success, true, `${method} ${p}: ${j.message}`)
  return j
}

async function openPage(pathname) {
  const again = page.url() === BASE + '/#' + pathname
  await page.goto(BASE + '/#' + pathname)
  if (again) await page.reload()
  await page.locator('.ant-table').first().waitFor()
}

// A failing step leaves a screenshot of the page beside the other artifacts.
function uiTest(name, fn, options = {}) {
  test(name, options, async () => {
    try {
      await fn()
    } catch (e) {
      const file = 'failed-' + name.replace(/[^A-Za-z0-9]+/g, '-').slice(0, 40) + '.png'
      await page.screenshot({ path: path.join(ARTIFACTS, file), fullPage: true }).catch(() => {})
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

uiTest('the menu matches the seeded tree, with icons, and hidden pages under the header', async () => {
  const tree = await page.evaluate(() => {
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

uiTest('access policy: created with an ACL row, listed, and stored as entered', async () => {
  await openPage('/vpn/policy')
  await page.locator('[data-test="add"]').click()
  await input('policy-name').fill('browser-default')
  await modal().locator('[data-test="acl-add"]').click()
  await input('acl-ipNet-0').fill('198.51.100.0/24')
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
  // Drawn means pixels: an empty canvas holds none.
  let painted = 0
  for (let i = 0; i < 50 && painted < 500; i++) {
    painted = await canvas.evaluate((c) => {
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data
      let n = 0
      for (let k = 3; k < d.length; k += 4) if (d[k] > 0) n++
      return n
    })
    if (painted < 500) await page.waitForTimeout(100)
  }
  assert.ok(painted >= 500, `the chart canvas holds ${painted} painted pixels`)
  await page.screenshot({ path: path.join(ARTIFACTS, 'dashboard.png'), fullPage: true })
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
