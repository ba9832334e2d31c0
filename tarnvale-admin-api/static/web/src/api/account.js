import { get, post, put, del } from './http'

export const list = (params) => get('/identity/account', params)
export const create = (form) => post('/identity/account', form)
export const update = (form) => put('/identity/account', form)
export const remove = (ids) => del('/identity/account', { ids: ids.join(',') })
export const freeze = (ids) => put('/identity/account/frozen', { ids: ids.join(',') })
export const unfreeze = (ids) => put('/identity/account/unfrozen', { ids: ids.join(',') })
export const resetPassword = (form) => put('/identity/account/changePassword', form)
