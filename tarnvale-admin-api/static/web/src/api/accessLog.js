import { get } from './http'

// Destinations reached through the tunnels.
export const list = (params) => get('/audit/vpn/accessLog', params)
