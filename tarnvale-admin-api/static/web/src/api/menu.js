import { get, post, put, del } from './http'

export const list = (params) => get('/sys/permission/getSystemMenuList', params)
export const create = (form) => post('/sys/permission/add', form)
export const update = (form) => put('/sys/permission/edit', form)
export const remove = (id) => del('/sys/permission/delete', { id })
export const removeBatch = (ids) => del('/sys/permission/deleteBatch', { ids: ids.join(',') })
// Picker of sub-menus only (parent choice).
export const menuTree = () => get('/sys/permission/queryTreeList')
