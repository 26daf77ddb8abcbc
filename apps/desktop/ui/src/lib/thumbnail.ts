/** Draws a PNG (base64) into a size × size canvas and answers the JPEG's base64 (no "data:" prefix). */
export function jpegThumbnail(pngBase64: string, size = 32, quality = 0.6): Promise<string> {
  return new Promise((resolve, reject) => {
    const img = new Image()
    img.onload = () => {
      const canvas = document.createElement('canvas')
      canvas.width = size
      canvas.height = size
      const ctx = canvas.getContext('2d')
      if (!ctx) {
        reject(new Error('no 2d canvas'))
        return
      }
      ctx.drawImage(img, 0, 0, size, size)
      const url = canvas.toDataURL('image/jpeg', quality)
      resolve(url.slice(url.indexOf(',') + 1))
    }
    img.onerror = () => reject(new Error('the picture cannot be decoded'))
    img.src = `data:image/png;base64,${pngBase64}`
  })
}
