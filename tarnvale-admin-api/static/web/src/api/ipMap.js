import { get, put, del } from './http'

export const list = (params) => get('/vpn/ipMap', params)
export const setKeep = (id, keep) => put('/vpn/ipMap/keep', { id, keep })
export const remove = (id) => del('/vpn/ipMap', { id })
