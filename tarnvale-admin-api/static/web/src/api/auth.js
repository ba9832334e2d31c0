import { get, post, put } from './http'

export const captchaImage = (checkKey) => get(`/sys/randomImage/${checkKey}`)
export const login = (form) => post('/sys/login', form)
export const logout = () => post('/sys/logout', {})
export const permissionView = () => get('/sys/permission/getUserPermissionByToken')
export const updateOwnPassword = (form) => put('/sys/user/updatePassword', form)
