import { get, post, put, del } from './http'

export const all = () => get('/sys/role/queryall')
export const list = (params) => get('/sys/role/list', params)
export const create = (form) => post('/sys/role/add', form)
export const update = (form) => put('/sys/role/edit', form)
export const remove = (id) => del('/sys/role/delete', { id })

// Menus and buttons of a role.
export const permissionTree = () => get('/sys/role/queryTreeList')
export const menuIds = (roleId) => get('/sys/permission/queryRolePermission', { roleId })
export const saveMenus = (roleId, menuIdList) =>
  post('/sys/permission/saveRolePermission', { roleId, permissionIds: menuIdList.join(',') })

// Data rules a role chooses on one of its menus.
export const dataRules = (roleId, menuId) => get('/sys/role/dataPerms', { roleId, menuId })
export const saveDataRules = (roleId, menuId, ids) =>
  post('/sys/role/dataPerms', { roleId, menuId, dataPermsIds: ids.join(',') })

// Console users holding a role.
export const users = (params) => get('/sys/user/userRoleList', params)
export const addUsers = (roleId, userIdList) => post('/sys/user/addSysUserRole', { roleId, userIdList })
export const removeUser = (roleId, userId) => del('/sys/user/deleteUserRole', { roleId, userId })
export const removeUsers = (roleId, userIds) =>
  del('/sys/user/deleteUserRoleBatch', { roleId, userIds: userIds.join(',') })
