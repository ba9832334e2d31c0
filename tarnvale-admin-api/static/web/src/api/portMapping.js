import { get, post, put, del } from './http'

export const list = (params) => get('/sys/client/proxy', params)
export const create = (form) => post('/sys/client/proxy', form)
export const update = (form) => put('/sys/client/proxy', form)
export const remove = (ids, code) => del('/sys/client/proxy', { ids: ids.join(','), code })
// The relay management service texts a confirmation code for the next change.
export const sendCode = () => post('/sys/client/sendSMSCode', { scene: 'confirm' })
