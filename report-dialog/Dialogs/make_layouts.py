#!/usr/bin/env python3
"""Writes the report dialog's five GtkBuilder layouts into Layouts/ from the sections each one shows,
so that the parts they share stay alike. Run it after changing a section; the .ui files are kept in
the repository. Texts "@{KEY}" are localised from the table "ZentrovaError" when a layout is loaded;
ids are the outlets and bound keys that DialogController.h lists."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def prop(name, value):
    return '<property name="%s">%s</property>' % (name, value)


def obj(cls, children="", ident=None, props=(), packing=()):
    head = '<object class="%s"%s>' % (cls, ' id="%s"' % ident if ident else "")
    body = "".join(prop(n, v) for n, v in (("visible", "True"),) + tuple(props)) + children
    packed = "<packing>%s</packing>" % "".join(prop(n, v) for n, v in packing) if packing else ""
    return "<child>%s%s</object>%s</child>" % (head, body, packed)


def box(children, ident=None, vertical=False, spacing=6, props=(), packing=()):
    orientation = (("orientation", "vertical"),) if vertical else ()
    return obj("GtkBox", "".join(children), ident, orientation + (("spacing", str(spacing)),) + tuple(props), packing)


def label(text, ident=None, width=None, wrap=False, selectable=False):
    props = [("label", text), ("xalign", "0")]
    if width:
        props.append(("width-chars", str(width)))
    if wrap:
        props += [("wrap", "True"), ("max-width-chars", "60")]
    if selectable:
        props.append(("selectable", "True"))
    return obj("GtkLabel", ident=ident, props=props)


def row(caption, control):
    return box([label(caption, width=18), control], packing=(("expand", "False"), ("fill", "True")))


def scrolled(inner, height):
    return obj("GtkScrolledWindow", inner, props=(("min-content-height", str(height)), ("shadow-type", "in")),
               packing=(("expand", "True"), ("fill", "True")))


def text_view(ident, height, placeholder):
    return scrolled(obj("ZentrovaExtendedTextView", ident=ident,
                        props=(("wrap-mode", "word-char"), ("placeholder-text", placeholder))), height)


def popup(ident):
    return obj("GtkComboBoxText", ident=ident, props=(("hexpand", "True"),))


def header():
    uuid = box([label("@{UUID_DESCRIPTION}"), label("", "reportUUID", selectable=True)])
    texts = box([label("", "message", wrap=True), uuid], vertical=True, packing=(("expand", "True"), ("fill", "True")))
    return box([obj("GtkImage", ident="iconView", props=(("valign", "start"),)), texts], spacing=12,
               packing=(("expand", "False"), ("fill", "True")))


def account():
    return row("@{ACCOUNT_LABEL}", obj("GtkEntry", ident="accountTextField", props=(("hexpand", "True"),)))


def summary():
    return row("@{SUMMARY_LABEL}", obj("GtkEntry", ident="summaryText", props=(("hexpand", "True"),)))


def titled_text(caption, ident, height=70):
    placeholder = "@{DEFAULT_PROMPT}" if ident == "additionalInfoTextView" else "@{STEPS_PROMPT}"
    return box([label(caption), text_view(ident, height, placeholder)], vertical=True, spacing=3,
               packing=(("expand", "True"), ("fill", "True")))


POPUPS = {
    "module": ("@{MODULE_LABEL}", "moduleController"),
    "feature": ("@{FEATURE_LABEL}", "featureController"),
    "priority": ("@{PRIORITY_LABEL}", "priorityController"),
    "reproducibility": ("@{REPRODUCIBILITY_LABEL}", "reproducibilityController"),
    "milestone": ("@{MILESTONE_LABEL}", "milestonesController"),
    "platform": ("@{PLATFORM_LABEL}", "platformsController"),
    "qateam": ("@{QA_TEAM_LABEL}", "qateamsController"),
}


def popups(names, custom=False):
    """The pop-up rows, in two columns side by side when there are more than four."""
    rows = [row(POPUPS[name][0], popup(POPUPS[name][1])) for name in names]
    if custom:
        for n in range(1, 5):
            field = "customField%d" % n
            rows.append(box([label("", field + "Title", width=18), popup(field + "Controller")], field + "Row",
                            packing=(("expand", "False"), ("fill", "True"))))
    fixed = (("expand", "False"), ("fill", "True"))
    if len(rows) <= 4:
        return box(rows, vertical=True, spacing=4, packing=fixed)
    half = (len(rows) + 1) // 2
    columns = [box(part, vertical=True, spacing=4, packing=(("expand", "True"), ("fill", "True")))
               for part in (rows[:half], rows[half:])]
    return box(columns, spacing=16, props=(("homogeneous", "True"),), packing=fixed)


def side_by_side(*sections):
    return box(list(sections), spacing=16, props=(("homogeneous", "True"),),
               packing=(("expand", "True"), ("fill", "True")))


def assignees():
    return box([row("@{ASSIGN_LABEL}", popup("assignmentController")),
                scrolled(obj("GtkTreeView", ident="assignmentTableView"), 70)], vertical=True, spacing=3,
               packing=(("expand", "True"), ("fill", "True")))


def attachments():
    buttons = box([obj("GtkButton", ident="addAttachmentButton", props=(("label", "@{ADD_ATTACHMENT}"),)),
                   obj("GtkButton", ident="removeAttachmentButton", props=(("label", "@{REMOVE_ATTACHMENT}"),))],
                  packing=(("expand", "False"), ("fill", "True")))
    return box([label("@{ATTACHMENTS_LABEL}"), scrolled(obj("GtkTreeView", ident="attachedFilesTableView"), 70),
                buttons], vertical=True, spacing=3, packing=(("expand", "True"), ("fill", "True")))


def buttons(send_box=True):
    end = (("pack-type", "end"), ("expand", "False"), ("fill", "False"))
    children = []
    if send_box:
        children.append(obj("GtkCheckButton", ident="sendCheckBox",
                            props=(("label", "@{SEND_CHECKBOX_NAME}"), ("tooltip-text", "@{SEND_CHECKBOX_TOOLTIP}"),
                                   ("active", "True"))))
    children.append(obj("GtkButton", ident="closeButton",
                        props=(("label", "@{CLOSE_BUTTON_NAME}"), ("tooltip-text", "@{CLOSE_BUTTON_TOOLTIP}"),
                               ("can-default", "True")), packing=end))
    for ident in ("optionalButton2", "optionalButton1"):
        children.append(obj("GtkButton", ident=ident, props=(("label", ""), ("no-show-all", "True")), packing=end)
                        .replace(prop("visible", "True"), prop("visible", "False"), 1))
    return box(children, spacing=8, packing=(("expand", "False"), ("fill", "True")))


LAYOUTS = {
    "MessageDialog": ("a message, and the buttons that reopen or repair the program", 440,
                      lambda: [header(), buttons(send_box=False)]),
    "ExternalDialog": ("the reduced report: the reporter, the summary, the steps and comments", 520,
                       lambda: [header(), account(), summary(), titled_text("@{STEPS_LABEL}", "stepsTextView"),
                                titled_text("@{COMMENTS_LABEL}", "additionalInfoTextView"), buttons()]),
    "SuggestionDialog": ("a suggestion for the tracker", 700,
                         lambda: [header(), account(), summary(), popups(["module", "feature", "priority"]),
                                  titled_text("@{COMMENTS_LABEL}", "additionalInfoTextView"),
                                  side_by_side(assignees(), attachments()), buttons()]),
    "TaskDialog": ("a task for the tracker", 760,
                   lambda: [header(), account(), summary(),
                            popups(["milestone", "module", "feature", "priority", "qateam"]),
                            titled_text("@{STEPS_LABEL}", "stepsTextView"),
                            titled_text("@{COMMENTS_LABEL}", "additionalInfoTextView"),
                            side_by_side(assignees(), attachments()), buttons()]),
    "BugDialog": ("a bug or a crash for the tracker, with every field", 860,
                  lambda: [header(), account(), summary(),
                           popups(["module", "feature", "priority", "reproducibility", "milestone", "platform",
                                   "qateam"], custom=True),
                           side_by_side(titled_text("@{STEPS_LABEL}", "stepsTextView"),
                                        titled_text("@{COMMENTS_LABEL}", "additionalInfoTextView")),
                           side_by_side(assignees(), attachments()), buttons()]),
}


def indent(xml):
    """One element a line, indented by depth, so the files read and diff well."""
    out, depth, i = [], 0, 0
    while i < len(xml):
        end = xml.index(">", i) + 1
        tag = xml[i:end]
        if tag.startswith("<property") or tag.startswith("<requires"):
            close = xml.index("</property>", i) + len("</property>") if tag.startswith("<property") else end
            out.append("  " * depth + xml[i:close])
            i = close
            continue
        if tag.startswith("</"):
            depth -= 1
            out.append("  " * depth + tag)
        else:
            out.append("  " * depth + tag)
            if not tag.endswith("/>"):
                depth += 1
        i = end
    return "\n".join(out) + "\n"


def main():
    folder = os.path.join(HERE, "Layouts")
    os.makedirs(folder, exist_ok=True)
    for name, (what, width, sections) in LAYOUTS.items():
        window = ('<object class="GtkWindow" id="window">%s%s%s<child>' %
                  (prop("default-width", str(width)), prop("resizable", "True"), prop("window-position", "center")))
        content = box(sections(), vertical=True, spacing=10, props=(("margin", "14"),))
        content = content[len("<child>"):-len("</child>")]
        xml = '<interface><requires lib="gtk+" version="3.20"/>%s%s</child></object></interface>' % (window, content)
        with open(os.path.join(folder, name + ".ui"), "w", encoding="utf-8") as out:
            out.write('<?xml version="1.0" encoding="UTF-8"?>\n')
            out.write("<!-- The report dialog's layout \"%s\": %s. Written by ../make_layouts.py. -->\n" % (name, what))
            out.write(indent(xml))


if __name__ == "__main__":
    main()
