// The list-page composition every list view shares: filters, paging with the
// answer's total, row selection, and the answer's message on failure.
import { reactive, ref, computed } from 'vue'
import { message } from 'ant-design-vue'

// Empty filter inputs are left out of the query: a pattern sent empty still
// filters (it hides records lacking the field), and an exact filter sent empty
// means 0 or false.
function sentFilters(filters) {
  const out = {}
  for (const [k, v] of Object.entries(filters)) {
    if (v === undefined || v === null || v === '') continue
    if (Array.isArray(v)) {
      if (v.length === 2 && v[0] && v[1]) out[k] = v
      continue
    }
    out[k] = v
  }
  return out
}

export function useList(fetcher, { pageSize = 10, filters: initial = {}, paged = true, rowKey = 'id' } = {}) {
  const filters = reactive({ ...initial })
  const rows = ref([])
  const total = ref(0)
  const loading = ref(false)
  const error = ref('')
  const selectedKeys = ref([])
  const showTotal = (t) => `共 ${t} 条`
  const pagination = reactive({
    current: 1,
    pageSize,
    total: 0,
    showSizeChanger: true,
    pageSizeOptions: ['10', '20', '50', '100'],
    showTotal,
  })

  async function load() {
    loading.value = true
    error.value = ''
    try {
      const params = sentFilters(filters)
      if (paged) {
        params.pageNo = pagination.current
        params.pageSize = pagination.pageSize
      }
      const env = await fetcher(params)
      rows.value = Array.isArray(env.result) ? env.result : []
      total.value = typeof env.total === 'number' ? env.total : rows.value.length
      pagination.total = total.value
      // A page emptied by a delete moves back to the last page that exists.
      if (paged && rows.value.length === 0 && total.value > 0 && pagination.current > 1) {
        pagination.current = Math.max(1, Math.ceil(total.value / pagination.pageSize))
        return load()
      }
    } catch (e) {
      error.value = e.message
      message.error(e.message)
    } finally {
      loading.value = false
    }
  }

  function search() {
    pagination.current = 1
    selectedKeys.value = []
    return load()
  }

  function reset() {
    for (const k of Object.keys(filters)) delete filters[k]
    Object.assign(filters, initial)
    return search()
  }

  function onTableChange(pag) {
    // An unpaged answer is the whole list: the table pages it without asking again.
    if (!paged) return
    if (pag) {
      pagination.current = pag.current
      pagination.pageSize = pag.pageSize
    }
    return load()
  }

  const rowSelection = computed(() => ({
    selectedRowKeys: selectedKeys.value,
    onChange: (keys) => {
      selectedKeys.value = keys
    },
  }))

  return {
    filters,
    rows,
    total,
    loading,
    error,
    pagination: paged ? pagination : { showTotal },
    selectedKeys,
    rowSelection,
    rowKey,
    load,
    search,
    reset,
    onTableChange,
  }
}

// Runs one action (delete, freeze, disconnect ...), shows its outcome and
// reloads the list; the answer's message is shown on failure.
export async function runAction(action, done, okText = '操作成功') {
  try {
    await action()
    message.success(okText)
    if (done) await done()
    return true
  } catch (e) {
    message.error(e.message)
    return false
  }
}
