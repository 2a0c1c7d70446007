import { defineComponent, h } from 'vue'
import DdnsProvider from './DdnsProvider.vue'

// One component per provider route, so going from one provider to another mounts a fresh
// view (with its own period) instead of reusing the last one.
export function ddnsView(provider) {
  return defineComponent({
    name: `Ddns-${provider}`,
    render: () => h(DdnsProvider, { provider }),
  })
}
