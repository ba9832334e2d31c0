import { get, post } from './http'

export const read = () => get('/identity/account/source')
export const save = (form) => post('/identity/account/source', form)
export const trial = (form) => post('/identity/account/source/testSetting', form)
export const importNow = (form) => post('/identity/account/source/import', form)
