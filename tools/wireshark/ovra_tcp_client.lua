-- Wireshark dissector for the ovra_tcp_client wire protocol.
--
-- A client sends its token once, right after connecting; the server then
-- sends frames, each a 4-byte little-endian length (0 to 1000) and that many
-- payload bytes, cut into TCP segments anywhere. The token is a secret: the
-- dissector shows how many token bytes a segment carries, never the bytes.
-- A length over 1000 is an error, after which the client closes the
-- connection: the rest of that stream is not decoded as frames.
--
-- Fields: ovra.length, ovra.payload, ovra.token_length. The servers' TCP
-- ports are a preference (ovra.ports, default 9001-9003):
--   tshark -X lua_script:ovra_tcp_client.lua -o ovra.ports:5000,5001 -r capture.pcapng
-- It decodes live captures and the recordings of ovra_record alike (in a
-- recording the server's port is the endpoint's port). Install it by copying
-- it into Wireshark's personal Lua plugins folder (Help > About > Folders).

local MAX_PAYLOAD = 1000
local HEADER = 4

local ovra = Proto("ovra", "ovra_tcp_client protocol")

local f_length = ProtoField.uint32("ovra.length", "Frame length", base.DEC)
local f_payload = ProtoField.bytes("ovra.payload", "Payload")
local f_token_length = ProtoField.uint32("ovra.token_length", "Token bytes in this segment", base.DEC)
ovra.fields = { f_length, f_payload, f_token_length }

local e_oversized = ProtoExpert.new("ovra.length.oversized", "Frame length over 1000: the client closes the connection",
    expert.group.MALFORMED, expert.severity.ERROR)
local e_after_error = ProtoExpert.new("ovra.after_error",
    "Data after a frame length over 1000: the client has closed the connection", expert.group.SEQUENCE,
    expert.severity.WARN)
ovra.experts = { e_oversized, e_after_error }

local DEFAULT_PORTS = "9001-9003"
ovra.prefs.ports = Pref.range("Server ports", DEFAULT_PORTS, "TCP ports of the servers", 65535)

local tcp_stream = Field.new("tcp.stream")

-- The frame number of the first over-long length of each TCP stream, found
-- on the first pass and kept for every later one.
local broken_at = {}

local function stream_of()
    local field = tcp_stream()
    return field and field.value or -1
end

local function frame_length(tvb, pinfo, offset)
    local length = tvb(offset, HEADER):le_uint()
    if length > MAX_PAYLOAD then
        -- No boundary can be trusted after this: take the rest of the segment.
        return tvb:len() - offset
    end
    return HEADER + length
end

local function dissect_frame(tvb, pinfo, tree)
    local range = tvb(0, HEADER)
    local length = range:le_uint()
    local item = tree:add(ovra, tvb(), "ovra frame")
    local length_item = item:add_le(f_length, range)
    if length > MAX_PAYLOAD then
        length_item:add_proto_expert_info(e_oversized)
        item:append_text(string.format(", length %u over %u", length, MAX_PAYLOAD))
        pinfo.cols.info:append(string.format(" [length %u over %u]", length, MAX_PAYLOAD))
        if not pinfo.visited then
            local stream = stream_of()
            if broken_at[stream] == nil then broken_at[stream] = pinfo.number end
        end
        return tvb:len()
    end
    item:add(f_payload, tvb(HEADER, length))
    item:append_text(string.format(", %u payload bytes", length))
    pinfo.cols.info:append(string.format(" [%u]", length))
    return HEADER + length
end

local function dissect_token(tvb, pinfo, tree)
    local item = tree:add(ovra, tvb(), "ovra token")
    -- The length only: no tvb range, so no field holds the token's bytes.
    item:add(f_token_length, tvb:len())
    item:append_text(string.format(", %u bytes (not shown)", tvb:len()))
    pinfo.cols.info:set(string.format("Token, %u bytes", tvb:len()))
    return tvb:len()
end

function ovra.dissector(tvb, pinfo, tree)
    if tvb:len() == 0 then return 0 end
    pinfo.cols.protocol = "OVRA"
    if pinfo.dst_port == pinfo.match_uint and pinfo.src_port ~= pinfo.match_uint then
        return dissect_token(tvb, pinfo, tree)
    end
    local broken = broken_at[stream_of()]
    if broken ~= nil and pinfo.number > broken then
        local item = tree:add(ovra, tvb(), "ovra data after a protocol error")
        item:add_proto_expert_info(e_after_error)
        pinfo.cols.info:set("Data after a protocol error")
        return tvb:len()
    end
    pinfo.cols.info:set("Frames")
    dissect_tcp_pdus(tvb, tree, HEADER, frame_length, dissect_frame)
    return tvb:len()
end

function ovra.init()
    broken_at = {}
end

local tcp_port = DissectorTable.get("tcp.port")
local registered = DEFAULT_PORTS
tcp_port:add(registered, ovra)

function ovra.prefs_changed()
    if registered ~= ovra.prefs.ports then
        if registered ~= "" then tcp_port:remove(registered, ovra) end
        registered = ovra.prefs.ports
        if registered ~= "" then tcp_port:add(registered, ovra) end
    end
end
