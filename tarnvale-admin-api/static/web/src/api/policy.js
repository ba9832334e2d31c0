import { get, post, put, del } from './http'

export const list = (params) => get('/vpn/policy', params)
export const create = (form) => post('/vpn/policy', form)
export const update = (form) => put('/vpn/policy', form)
export const remove = (id) => del('/vpn/policy', { id })
