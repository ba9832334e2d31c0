import { get, post, put, del } from './http'

export const list = (params) => get('/portal/application', params)
export const create = (form) => post('/portal/application', form)
export const update = (form) => put('/portal/application', form)
export const remove = (id) => del('/portal/application', { id })
