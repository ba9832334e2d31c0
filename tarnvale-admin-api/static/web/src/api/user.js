import { get, post, put, del, authHeaders, checkEnvelope } from './http'

export const list = (params) => get('/sys/user/list', params)
export const create = (form) => post('/sys/user/add', form)
export const update = (form) => put('/sys/user/edit', form)
export const remove = (id) => del('/sys/user/delete', { id })
export const removeBatch = (ids) => del('/sys/user/deleteBatch', { ids: ids.join(',') })
export const setStatus = (ids, status) => put('/sys/user/frozenBatch', { ids: ids.join(','), status })
export const resetPassword = (form) => put('/sys/user/changePassword', form)
export const roleIds = (userid) => get('/sys/user/queryUserRole', { userid })

// A valid id that no record has, for checks made before a record exists.
export const NO_RECORD_ID = '000000000000000000000000'

export const checkUnique = (tableName, fieldName, fieldVal, dataId) =>
  get('/sys/duplicate/check', { tableName, fieldName, fieldVal, dataId: dataId || NO_RECORD_ID })

// Multipart upload; answers the stored file's URL path.
export async function upload(file) {
  const data = new FormData()
  data.append('file', file)
  const res = await fetch('/api/v1/sys/common/upload', { method: 'POST', headers: authHeaders(), body: data })
  const env = await res.json().catch(() => null)
  return checkEnvelope(env).result
}
