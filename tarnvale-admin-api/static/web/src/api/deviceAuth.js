import { get } from './http'

export const list = (params) => get('/device/auth', params)
export const enable = (id) => get('/device/auth/enable', { id })
export const disable = (id) => get('/device/auth/disable', { id })
