// Pictures and links from stored records are used only with safe schemes:
// a stored "javascript:" link must never run on the console's origin.
export function safeImage(url) {
  if (!url || typeof url !== 'string') return ''
  if (url.startsWith('/') && !url.startsWith('//')) return url
  if (/^data:image\/(png|jpe?g|gif|webp|bmp);base64,[A-Za-z0-9+/=]+$/.test(url)) return url
  if (/^https?:\/\//i.test(url)) return url
  return ''
}

export function safeLink(url) {
  if (!url || typeof url !== 'string') return ''
  return /^https?:\/\//i.test(url) ? url : ''
}
