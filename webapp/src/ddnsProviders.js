// The five dynamic-DNS providers differ only in these: the read's name, the stem of their
// change routes, the key's field names, the record list's key, the host part (not pubyun),
// AliDNS's inactivate, the refresh period and Cloudflare's refresh switch.
export const DDNS_PROVIDERS = {
  aliyun: {
    title: '阿里云DDNS', read: 'aliDns', stem: 'ali', id: 'keyID', secret: 'keySecret',
    idLabel: 'AccessKey ID', secretLabel: 'AccessKey Secret', list: 'DNSMapping',
    rr: true, inactivate: true, period: 10000,
  },
  pubyun: {
    title: 'Pubyun DDNS', read: 'pubyunDns', stem: 'pubyun', id: 'keyID', secret: 'keySecret',
    idLabel: '用户名', secretLabel: '密码', list: 'pubyunMap', rr: false, period: 10000,
  },
  nameyun: {
    title: 'NameCom DDNS', read: 'nameyunDns', stem: 'nameyun', id: 'keyID', secret: 'keySecret',
    idLabel: '用户名', secretLabel: 'Token', list: 'nameYunMap', rr: true, period: 10000,
  },
  tencentcloud: {
    title: '腾讯云DDNS', read: 'tencentcloudDns', stem: 'tencentcloud', id: 'secretId',
    secret: 'secretKey', idLabel: 'SecretId', secretLabel: 'SecretKey', list: 'tencentcloudMap',
    rr: true, period: 10000,
  },
  cloudflare: {
    title: 'Cloudflare DDNS', read: 'cloudflareDns', stem: 'cloudflare', id: 'keyID',
    secret: 'keySecret', idLabel: 'Zone ID', secretLabel: 'API Token', list: 'cloudflareMap',
    rr: true, period: 2000, refreshSwitch: true,
  },
}
