import dayjs from 'dayjs'

const ZERO_YEAR = 1

// Record times come as RFC 3339 text; the zero time means "none".
export function isZeroTime(t) {
  if (!t) return true
  const d = dayjs(t)
  return !d.isValid() || d.year() <= ZERO_YEAR
}

export function fmtTime(t, none = '-') {
  return isZeroTime(t) ? none : dayjs(t).format('YYYY-MM-DD HH:mm:ss')
}

// The date picker's value for an optional time field.
export function toPicker(t) {
  return isZeroTime(t) ? null : dayjs(t)
}

export function fromPicker(d) {
  return d ? dayjs(d).toISOString() : undefined
}

export const localDateTime = (d) => dayjs(d).format('YYYY-MM-DD HH:mm:ss')

export function splitIds(text) {
  return (text || '')
    .split(',')
    .map((s) => s.trim())
    .filter((s) => s)
}
