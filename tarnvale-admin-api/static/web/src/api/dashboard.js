import { get } from './http'

export const overview = () => get('/dashboard/platform/overview')
export const trend = (params) => get('/dashboard/platform/activeAccountTrend', params)
export const top10 = (params) => get('/dashboard/platform/activeAccountTop10', params)
