import { get } from './http'

// Sign-ins of the VPN client.
export const list = (params) => get('/audit/account/loginLog', params)
