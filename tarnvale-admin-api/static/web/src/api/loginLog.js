import { get } from './http'

// Console sign-in attempts.
export const list = (params) => get('/audit/admin/loginLog', params)
