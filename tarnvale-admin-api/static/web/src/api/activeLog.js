import { get } from './http'

// Sessions and tunnels of the gateway.
export const list = (params) => get('/audit/vpn/activeLog', params)
