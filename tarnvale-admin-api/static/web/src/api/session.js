import { get, post } from './http'

export const online = (params) => get('/vpn/session/online', params)
export const disconnect = (token) => post('/vpn/session/disconnect', { token })
export const reconnect = (token) => post('/vpn/session/reconnect', { token })
