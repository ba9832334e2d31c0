import { get, post } from './http'

export const read = () => get('/vpn/setting')
export const save = (form) => post('/vpn/setting', form)
