-- Pandoc filter of the reference. The sources name another page the way a
-- manual page does, **name**(N). In HTML each such name becomes a link to
-- name.html; a manual page keeps the plain form.
local function is_page_name(inline)
  return inline.t == "Strong" and #inline.content == 1 and inline.content[1].t == "Str" and
      inline.content[1].text:match("^ovra_[a-z0-9_]+$") ~= nil
end

function Inlines(inlines)
  if FORMAT == "man" then
    return nil
  end
  for i = 1, #inlines - 1 do
    local name, after = inlines[i], inlines[i + 1]
    local section = after.t == "Str" and after.text:match("^%([137]%)")
    if is_page_name(name) and section then
      inlines[i] = pandoc.Link({ name, pandoc.Str(section) }, name.content[1].text .. ".html")
      inlines[i + 1] = pandoc.Str(after.text:sub(#section + 1))
    end
  end
  return inlines
end
