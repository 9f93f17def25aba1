#!/usr/bin/env python3
"""The policy templates against the agent: vireon.admx and en-US/vireon.adml
parse as XML, every $(string.X) and $(presentation.X) of the ADMX is in the
ADML and every !!X of vireon.adm in its [strings]; both templates put every
value under Software\\Policies\\Vireon and give exactly the settings the agent
reads, with the agent's default where a template offers one. The agent's
settings are the "settings" of `vireon status --json` on an empty store,
saved in STATUS_JSON.

    python3 tests/policy/check_policy_templates.py TEMPLATE_DIR STATUS_JSON

Prints a line per problem and "policy templates: N problems"; exits 1 on a
problem.
"""
import json
import re
import sys
import xml.etree.ElementTree as ElementTree

NS = "{http://schemas.microsoft.com/GroupPolicy/2006/07/PolicyDefinitions}"
KEY = "Software\\Policies\\Vireon"


def agent_settings(status_json):
    """name -> default, as the agent's status gives them on an empty store."""
    with open(status_json, encoding="utf-8") as status:
        return {row["name"]: str(row["value"]) for row in json.load(status)["settings"]}


def check(directory, status_json):
    problems = []
    settings = agent_settings(status_json)
    try:
        admx = ElementTree.parse(directory + "/vireon.admx").getroot()
        adml = ElementTree.parse(directory + "/en-US/vireon.adml").getroot()
    except ElementTree.ParseError as error:
        return ["a template does not parse: %s" % error]
    strings = {s.get("id"): s.text for s in adml.iter(NS + "string")}
    presentations = {p.get("id"): p for p in adml.iter(NS + "presentation")}
    for element in admx.iter():
        for value in element.attrib.values():
            for kind, name in re.findall(r"\$\((string|presentation)\.([^)]+)\)", value):
                table = strings if kind == "string" else presentations
                if name not in table:
                    problems.append("vireon.admx: $(%s.%s) is not in vireon.adml" % (kind, name))

    admx_values = {}
    for policy in admx.iter(NS + "policy"):
        if policy.get("class") != "Machine":
            problems.append("vireon.admx: %s is not a machine policy" % policy.get("name"))
        if policy.get("key") != KEY:
            problems.append("vireon.admx: %s is under %s, not %s" % (policy.get("name"), policy.get("key"), KEY))
        if policy.get("valueName"):
            admx_values[policy.get("valueName")] = None
        for element in policy.iter():
            if element is not policy and element.get("valueName"):
                default = None
                shown = presentations.get((policy.get("presentation") or "")[len("$(presentation."):-1])
                if shown is not None:
                    for box in shown:
                        if box.get("refId") == element.get("id"):
                            default = box.get("defaultValue")
                            if default is None and box.find(NS + "defaultValue") is not None:
                                default = box.find(NS + "defaultValue").text
                admx_values[element.get("valueName")] = default

    adm = open(directory + "/vireon.adm", encoding="ascii").read()
    adm_strings = dict(re.findall(r'^(\w+)="([^"]*)"\s*$', adm.split("[strings]")[-1], re.M))
    for name in re.findall(r"!!(\w+)", adm):
        if name not in adm_strings:
            problems.append("vireon.adm: !!%s is not in its [strings]" % name)
    for key in re.findall(r'KEYNAME "([^"]*)"', adm):
        if key != KEY:
            problems.append("vireon.adm: a KEYNAME is %s, not %s" % (key, KEY))
    adm_values = {}
    for part in re.split(r"\n\s*POLICY ", adm)[1:]:
        for name in re.findall(r'VALUENAME "([^"]+)"', part):
            found = re.search(r'DEFAULT "?([^"\r\n]+)"?', part)
            adm_values[name] = found.group(1) if found else None

    for template, values in (("vireon.admx", admx_values), ("vireon.adm", adm_values)):
        for name in sorted(set(settings) - set(values)):
            problems.append("%s: no policy for the setting %s" % (template, name))
        for name in sorted(set(values) - set(settings)):
            problems.append("%s: a policy for %s, which the agent does not read" % (template, name))
        for name, default in sorted(values.items()):
            if name in settings and default is not None and default != settings[name]:
                problems.append("%s: %s defaults to %s, the agent to %s" % (template, name, default, settings[name]))
    return problems


def main():
    if len(sys.argv) != 3:
        print("usage: python3 tests/policy/check_policy_templates.py TEMPLATE_DIR STATUS_JSON", file=sys.stderr)
        return 2
    problems = check(sys.argv[1], sys.argv[2])
    for problem in problems:
        print(problem)
    print("policy templates: %d problems" % len(problems))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
