import { get, post, put, del } from './http'

export const list = (params) => get('/portal/category', params)
export const create = (form) => post('/portal/category', form)
export const update = (form) => put('/portal/category', form)
export const remove = (id) => del('/portal/category', { id })
