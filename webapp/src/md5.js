import MD5 from 'crypto-js/md5'

// The service stores and compares password digests as lower-case MD5 hex.
export default function md5Hex(text) {
  return MD5(text).toString()
}
