import type { LoadedMessage, MessageRecord, ParsedPayload } from '../types/records'

const CORRUPTED: ParsedPayload = { __corrupted__: true }

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v)

function parse(text: string): { ok: true; value: unknown } | { ok: false } {
  try {
    return { ok: true, value: JSON.parse(text) }
  } catch {
    return { ok: false }
  }
}

/** For a loaded or appended record: an object as is, other JSON as {}, non-JSON as corrupted. */
export function parseLoadedPayload(text: string | null | undefined): ParsedPayload {
  const r = parse(text ?? '')
  if (!r.ok) return { ...CORRUPTED }
  return isObject(r.value) ? (r.value as ParsedPayload) : {}
}

/** For a payload that a status update brings: anything but an object is corrupted. */
export function parseUpdatedPayload(text: string): ParsedPayload {
  const r = parse(text)
  return r.ok && isObject(r.value) ? (r.value as ParsedPayload) : { ...CORRUPTED }
}

export function withParsedPayload(record: MessageRecord | LoadedMessage): LoadedMessage {
  if ('payloadParsed' in record && record.payloadParsed) return record as LoadedMessage
  return { ...record, payloadParsed: parseLoadedPayload(record.payload) }
}

/** The payload's `task_id` when it is a non-empty text. */
export function taskIdOf(payload: ParsedPayload | null | undefined): string | null {
  const id = payload?.task_id
  return typeof id === 'string' && id !== '' ? id : null
}

/** Parses a payload text from an event, null when it is not a JSON object. */
export function parsePayloadObject(text: string | null | undefined): Record<string, unknown> | null {
  const r = parse(text ?? '')
  return r.ok && isObject(r.value) ? r.value : null
}
