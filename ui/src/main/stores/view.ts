// Which view fills the sidebar and the main area.
import { createStore } from "../../shared";

export const viewStore = createStore<{ trashOpen: boolean }>({ trashOpen: false });

export const isTrashOpen = () => viewStore.getState().trashOpen;
