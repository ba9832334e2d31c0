import { get, post, put, del } from './http'

export const list = (params) => get('/sys/permission/getPermissionRule', params)
export const create = (form) => post('/sys/permission/addPermissionRule', form)
export const update = (form) => put('/sys/permission/editPermissionRule', form)
export const remove = (id) => del('/sys/permission/deletePermissionRule', { id })
