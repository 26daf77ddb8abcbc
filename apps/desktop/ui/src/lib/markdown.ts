/*
 * The small Markdown dialect of the legal documents: headings, paragraphs, rules, block
 * quotes, lists, tables kept as preformatted text, and **bold**. Everything is escaped
 * before bold is applied, so the output is safe to insert as HTML.
 */

export function escapeHtml(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
}

function inline(text: string): string {
  return escapeHtml(text).replace(/\*\*(.+?)\*\*/g, '<strong>$1</strong>')
}

const BLANK = /^\s*$/
const RULE = /^-{3,}\s*$/
const HEADING = /^(#{1,6})\s+(.+)$/
const QUOTE = /^>/
const TABLE_SEPARATOR = /^\|[\s\-|:]+\|$/
const UNORDERED = /^\s*-\s+(.*)$/
const ORDERED = /^\s*\d+\.\s+(.*)$/

export function renderMarkdown(source: string): string {
  const lines = source.replace(/\r\n/g, '\n').split('\n')
  const out: string[] = []
  let paragraph: string[] = []
  const endParagraph = () => {
    if (paragraph.length) out.push(`<p>${inline(paragraph.join(' '))}</p>`)
    paragraph = []
  }

  let i = 0
  while (i < lines.length) {
    const line = lines[i]
    if (BLANK.test(line)) {
      endParagraph()
      i++
    } else if (RULE.test(line)) {
      endParagraph()
      out.push('<hr>')
      i++
    } else if (HEADING.test(line)) {
      endParagraph()
      const [, hashes, text] = HEADING.exec(line)!
      out.push(`<h${hashes.length}>${inline(text)}</h${hashes.length}>`)
      i++
    } else if (QUOTE.test(line)) {
      endParagraph()
      const parts: string[] = []
      while (i < lines.length && QUOTE.test(lines[i])) parts.push(lines[i++].replace(/^>\s?/, ''))
      out.push(`<blockquote>${inline(parts.join(' '))}</blockquote>`)
    } else if (line.startsWith('|') && i + 1 < lines.length && TABLE_SEPARATOR.test(lines[i + 1])) {
      endParagraph()
      const rows: string[] = []
      while (i < lines.length && lines[i].startsWith('|')) rows.push(lines[i++])
      out.push(`<pre class="md-table">${escapeHtml(rows.join('\n'))}</pre>`)
    } else if (UNORDERED.test(line)) {
      endParagraph()
      const items: string[] = []
      while (i < lines.length && UNORDERED.test(lines[i]))
        items.push(`<li>${inline(UNORDERED.exec(lines[i++])![1])}</li>`)
      out.push(`<ul>${items.join('')}</ul>`)
    } else if (ORDERED.test(line)) {
      endParagraph()
      const items: string[] = []
      while (i < lines.length && ORDERED.test(lines[i])) items.push(`<li>${inline(ORDERED.exec(lines[i++])![1])}</li>`)
      out.push(`<ol>${items.join('')}</ol>`)
    } else {
      paragraph.push(line)
      i++
    }
  }
  endParagraph()
  return out.join('\n')
}
