// A create/edit dialog (FormDialog shows it): its model, the submit with the
// answer's message kept for display on failure, and after success the toast
// (okText) and the reload of the list.
import { reactive, ref } from 'vue'
import { message } from 'ant-design-vue'

export function useModalForm(blank, { create, update, after, okText = '保存成功' } = {}) {
  const open = ref(false)
  const saving = ref(false)
  const error = ref('')
  const editing = ref(false)
  const model = reactive(blank())
  const formRef = ref()

  function fill(values) {
    for (const k of Object.keys(model)) delete model[k]
    Object.assign(model, blank(), values || {})
  }

  function openCreate(values) {
    editing.value = false
    error.value = ''
    fill(values)
    open.value = true
  }

  function openEdit(values) {
    editing.value = true
    error.value = ''
    fill(values)
    open.value = true
  }

  // toBody turns the model into what the route takes.
  async function submit(toBody = (m) => ({ ...m })) {
    error.value = ''
    if (formRef.value) {
      try {
        await formRef.value.validate()
      } catch {
        return false
      }
    }
    saving.value = true
    try {
      const body = toBody(model)
      await (editing.value ? update(body) : create(body))
      message.success(okText)
      open.value = false
      if (after) await after()
      return true
    } catch (e) {
      error.value = e.message
      return false
    } finally {
      saving.value = false
    }
  }

  return { open, saving, error, editing, model, formRef, openCreate, openEdit, submit, fill }
}
