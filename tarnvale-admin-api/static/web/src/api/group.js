import { get, post, put, del } from './http'

export const list = (params) => get('/identity/group', params)
export const create = (form) => post('/identity/group', form)
export const update = (form) => put('/identity/group', form)
export const remove = (id) => del('/identity/group', { id })
export const accounts = (params) => get('/identity/group/account', params)
export const link = (groupId, accountIds) => post('/identity/group/account/link', { groupId, accountIds })
export const unlink = (groupId, accountIds) =>
  del('/identity/group/account/link', { groupId, accountIds: accountIds.join(',') })
