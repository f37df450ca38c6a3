// Entry point of the launcher page. The body font comes from the bundled
// Alegreya Sans files; Vite copies them into assets/ next to the style sheet.
import '@fontsource/alegreya-sans/latin-400.css';
import '@fontsource/alegreya-sans/latin-500.css';
import '@fontsource/alegreya-sans/latin-700.css';
import './styles.css';
import { start } from './controller';

// If the start sequence fails before it shows the window, the window stays
// hidden; the message at least reaches the web inspector.
start().catch((err: unknown) => console.error('launcher page failed to start', err));
