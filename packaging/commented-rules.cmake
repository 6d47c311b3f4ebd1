# Writes the installed /etc/tarnwell/rules.yaml from the example rules: the same rules, each line
# behind a "#", under an empty "rules:" list. A package that is enabled on a real site must not
# redirect anything the administrator has not asked for; uncommenting a rule (removing the "#" at
# the start of its lines) gives it exactly as the example has it.
#   cmake -DEXAMPLE=tools/agent/rules.example.yaml -DOUTPUT=rules.yaml -P commented-rules.cmake
file(STRINGS ${EXAMPLE} lines ENCODING UTF-8)
set(out [=[
# The rules of tarnwell-agent. None is active: every request goes on to the backend.
#
# Rules are tried in order; the first that matches wins, and a request that no rule matches goes
# on to the backend. The examples below are those of
# /usr/share/doc/tarnwell-proxy/rules.example.yaml; to use one, remove the "#" at the start of
# each of its lines. The format is in /usr/share/doc/tarnwell-proxy/AGENT.md. After a change:
#   tarnwell-agent --check --rules /etc/tarnwell/rules.yaml
#   systemctl reload tarnwell-agent
# (the reload fails, and the agent keeps the rules it has, when the file does not load).
]=])
set(seen_rules FALSE)
foreach(line IN LISTS lines)
  if(NOT seen_rules)
    if(line STREQUAL "rules:")
      set(seen_rules TRUE)
      string(APPEND out "rules:\n")
    endif()
    continue()
  endif()
  if(line MATCHES "^ *#" OR line STREQUAL "")
    string(APPEND out "${line}\n")
  else()
    string(APPEND out "#${line}\n")
  endif()
endforeach()
if(NOT seen_rules)
  message(FATAL_ERROR "${EXAMPLE}: no \"rules:\" line")
endif()
file(WRITE ${OUTPUT} "${out}")
