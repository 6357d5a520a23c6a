// Whether the settings dialog is open; page-wide, since a switch of storage
// and a finished restore close it.
import { createStore } from "../../shared";

export const settingsOpenStore = createStore<{ open: boolean }>({ open: false });

export const openSettings = () => settingsOpenStore.setState({ open: true });
export const closeSettings = () => settingsOpenStore.setState({ open: false });
