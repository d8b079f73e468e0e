/* sendbox_win32.cpp - the consent dialog on the Windows dialog manager: a
 * modeless dialog from the program's own "SENDBOX" template, its dialog
 * procedure, and the message source that one poll drains. */
#include "launcher/sendbox.h"

#include <string.h>

#include <windows.h>

#include "launcher/sendbox_core.h"
#include "util/clock.h"
#include "util/kern.h"

static sendbox_core sendbox_st;
static HWND sendbox_dialog;
static HWND sendbox_comment_edit;
static HWND sendbox_signature_label;

static INT_PTR CALLBACK sendbox_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM)
{
    switch (message) {
    case WM_INITDIALOG:
        /* The focus starts on OK; FALSE keeps the system from moving it. */
        SetFocus(GetDlgItem(dialog, IDOK));
        return FALSE;
    case WM_COMMAND:
        if (LOWORD(wparam) == IDOK) {
            sendbox_core_decide(&sendbox_st, SENDBOX_ACCEPTED);
            return TRUE;
        }
        if (LOWORD(wparam) == IDCANCEL) {
            sendbox_core_decide(&sendbox_st, SENDBOX_DECLINED);
            return TRUE;
        }
        return FALSE;
    case WM_DESTROY:
        sendbox_core_decide(&sendbox_st, SENDBOX_DECLINED);
        return TRUE;
    default:
        return FALSE;
    }
}

/* Always goes on, so with duplicate ids the last window found wins. */
static BOOL CALLBACK sendbox_find_child(HWND window, LPARAM)
{
    LONG id = GetWindowLongA(window, GWL_ID);
    if (id == SENDBOX_ID_COMMENT) sendbox_comment_edit = window;
    else if (id == SENDBOX_ID_SIGNATURE) sendbox_signature_label = window;
    return TRUE;
}

/* One waiting message of the thread, for any window: the dialog manager's
 * keyboard handling first, else the usual translation and dispatch. */
static int sendbox_next(void *)
{
    MSG msg;
    if (!PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) return SENDBOX_MSG_NONE;
    if (!IsDialogMessageA(sendbox_dialog, &msg)) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    if (msg.message == WM_KEYDOWN && sendbox_comment_edit && msg.hwnd == sendbox_comment_edit)
        return SENDBOX_MSG_COMMENT_KEY;
    return SENDBOX_MSG_OTHER;
}

static void sendbox_read_comment(void *, char *buf, int32_t size)
{
    GetWindowTextA(sendbox_comment_edit, buf, size);
}

static const sendbox_source sendbox_win32_source = {
    NULL, sendbox_next, sendbox_read_comment,
};

extern "C" void sendbox_close(void)
{
    HWND dialog = sendbox_dialog;
    sendbox_dialog = NULL;
    sendbox_comment_edit = NULL;
    sendbox_signature_label = NULL;
    if (dialog) DestroyWindow(dialog); /* its WM_DESTROY declines */
    sendbox_core_stop(&sendbox_st);
}

extern "C" int sendbox_open(int32_t show, const char *text, int32_t limit, int32_t timeout_s)
{
    return sendbox_open_kind(SENDBOX_KIND_CRASH, show, text, limit, timeout_s);
}

/* Room for either message: the fixed words and a studio's name. */
#define SENDBOX_MESSAGE_MAX 256

/* The template's message static: its first control. Null when the first
 * control is not the crash's message (a template of another shape). */
static HWND sendbox_message_label(HWND dialog)
{
    HWND first = GetWindow(dialog, GW_CHILD);
    char now[SENDBOX_MESSAGE_MAX];
    if (!first || GetWindowTextA(first, now, (int)sizeof now) <= 0) return NULL;
    return strcmp(now, sendbox_message(SENDBOX_KIND_CRASH)) == 0 ? first : NULL;
}

extern "C" int sendbox_open_kind(int32_t kind, int32_t show, const char *text, int32_t limit,
                                 int32_t timeout_s)
{
    /* One dialog at a time. */
    if (sendbox_dialog) sendbox_close();

    const int32_t t0 = clock_ms();
    HWND dialog = CreateDialogParamA((HINSTANCE)kern_get_module_handle(), "Sendbox", NULL,
                                     sendbox_proc, 0);
    if (!dialog) return 1;

    sendbox_comment_edit = NULL;
    sendbox_signature_label = NULL;
    EnumChildWindows(dialog, sendbox_find_child, 0);
    if (!sendbox_comment_edit || !sendbox_signature_label) {
        /* A dialog nobody can answer is not left on the screen: it goes at
         * once, and polls report it as declined. */
        sendbox_comment_edit = NULL;
        sendbox_signature_label = NULL;
        DestroyWindow(dialog);
        sendbox_core_stop(&sendbox_st);
        return 2;
    }
    sendbox_dialog = dialog;

    if (text) SetWindowTextA(sendbox_signature_label, text);
    /* The template holds the crash's message; any other is put in its place. */
    if (kind == SENDBOX_KIND_NONFATAL) {
        HWND message = sendbox_message_label(dialog);
        if (message) SetWindowTextA(message, sendbox_message(kind));
    }
    sendbox_core_start(&sendbox_st, t0, limit, timeout_s);

    ShowWindow(dialog, show);
    UpdateWindow(dialog);
    return 0;
}

extern "C" int sendbox_poll(char *comment)
{
    if (!sendbox_dialog) return SENDBOX_DECLINED;
    return sendbox_core_poll(&sendbox_st, &sendbox_win32_source, comment);
}
