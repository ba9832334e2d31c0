import { get } from './http'

// Console requests on recorded routes.
export const list = (params) => get('/audit/admin/operateLog', params)
