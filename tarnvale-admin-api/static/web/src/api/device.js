import { get } from './http'

export const list = (params) => get('/device/list', params)
